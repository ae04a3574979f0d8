#pragma once

// Remembering what a file told us: the identity of a file, and a bounded memory of answers
// keyed by such identities, so that an unchanged tool or input is not asked twice.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace brindlecast {

// Which file, and which version of it: replacing a file at the same path, or rewriting it
// in place even at the same size, changes its change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0; // since the epoch
    std::int64_t changed_ns = 0;  // since the epoch

    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (symbolic links followed), or nullopt when
// there is none, or when the file changed so recently that a further change could carry
// the very same timestamps: file times advance in clock ticks, and nothing may be
// remembered about a file until its last change lies in an earlier tick than now.
std::optional<FileIdentity> settled_identity(const std::string& path);

// The `capacity` most recently used answers, each under its key. Thread-safe. One caller
// asks while others that want the same key meanwhile wait for that answer instead of
// asking again. Key needs operator<.
template <class Key, class Value>
class RecentAnswers {
public:
    explicit RecentAnswers(std::size_t capacity)
        : m_capacity(capacity > 0 ? capacity : 1)
    {
    }

    // The answer remembered under `key`, else ask()'s. An answer for which keep(answer) is
    // false (a failure that may pass) is given to the callers waiting for it, then forgotten.
    // An exception from ask() reaches this caller and those waiting; nothing is remembered.
    template <class Ask, class Keep>
    Value recall(const Key& key, Ask&& ask, Keep&& keep)
    {
        std::promise<Value> promise;
        std::shared_future<Value> answer;
        std::uint64_t ticket = 0; // non-zero: this call asks
        {
            std::lock_guard lock(m_mutex);
            if (auto entry = m_entries.find(key); entry != m_entries.end()) {
                m_order.splice(m_order.begin(), m_order, entry->second.used);
                answer = entry->second.answer;
            } else {
                ticket = ++m_tickets;
                m_order.push_front(key);
                m_entries.emplace(key, Entry { promise.get_future().share(), ticket, m_order.begin() });
                evict_beyond_capacity();
            }
        }
        if (ticket == 0)
            return answer.get(); // remembered, or being asked by another caller right now

        try {
            Value value = ask();
            bool kept = keep(std::as_const(value));
            promise.set_value(value);
            if (!kept)
                forget(key, ticket);
            return value;
        } catch (...) {
            promise.set_exception(std::current_exception());
            forget(key, ticket);
            throw;
        }
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct Entry {
        std::shared_future<Value> answer;
        std::uint64_t ticket; // which asking made it
        typename std::list<Key>::iterator used; // its place in m_order
    };

    void evict_beyond_capacity()
    {
        while (m_entries.size() > m_capacity) {
            m_entries.erase(m_order.back());
            m_order.pop_back();
        }
    }

    // Removes the entry if it is still the one this asking made (it may have been evicted
    // and asked anew meanwhile).
    void forget(const Key& key, std::uint64_t ticket)
    {
        std::lock_guard lock(m_mutex);
        auto entry = m_entries.find(key);
        if (entry == m_entries.end() || entry->second.ticket != ticket)
            return;
        m_order.erase(entry->second.used);
        m_entries.erase(entry);
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::uint64_t m_tickets = 0;
    std::list<Key> m_order; // most recently used first
    std::map<Key, Entry> m_entries;
};

} // namespace brindlecast
