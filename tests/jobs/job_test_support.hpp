#pragma once

// Small helpers shared by the job tests.

#include "dispatch.hpp"
#include "result.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brindlecast::test {

// The error text of a result, or a marker that cannot be mistaken for one.
template <class T>
std::string error_of(const Result<T>& result)
{
    return result ? std::string("(succeeded)") : result.error();
}

// Keeps every progress event it is sent; tests wait on it for a job to reach a point.
class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(event, "job-progress");
        m_payloads.push_back(nlohmann::json::parse(payload_json));
        m_changed.notify_all();
    }

    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_payloads.size() >= count; });
    }

    std::vector<nlohmann::json> payloads()
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<nlohmann::json> m_payloads;
};

} // namespace brindlecast::test
