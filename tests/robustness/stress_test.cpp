// Many jobs through one bridge tool, with cancels sent at random moments: every call is
// answered once, a job's events come before its reply, and nothing outlives the jobs.

#include "bridge_jobs.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Stress = BridgeJobsTest;

// How one job's stand-in FFmpeg behaves: how long it converts, and how it exits.
struct Plan {
    double seconds;
    int exit_code;
};

constexpr int job_count = 200;
constexpr int most_in_flight = 8;
// A cancel while FFmpeg runs, or after its stream ended but before the file was published.
const std::set<std::string> cancelled_texts{"FFmpeg could not complete this conversion.", "The conversion process was cancelled."};

std::string planned_error(int exit_code) { return "Error: planned failure " + std::to_string(exit_code); }

// BRINDLECAST_STRESS_SEED repeats a run; otherwise each run takes a new seed.
unsigned stress_seed()
{
    if (const char* given = std::getenv("BRINDLECAST_STRESS_SEED"))
        return static_cast<unsigned>(std::stoul(given));
    return std::random_device{}();
}

TEST_F(Stress, RandomCancelsAmongManyJobs)
{
    const unsigned seed = stress_seed();
    std::cout << "stress seed: " << seed << " (BRINDLECAST_STRESS_SEED repeats it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };

    // Each job's plan lies beside the stand-in, under the name of the job's output file
    // (FFmpeg writes to ".<name>.<tag>.part").
    fs::create_directory(m_tools / "plans");
    use_ffmpeg("name=${last##*/.}; . \"${0%/*}/plans/${name%.*.part}\"\n"
               "printf partial > \"$last\"\n"
               "echo out_time_us=500000 >&2\n"
               "sleep \"$seconds\" 2>/dev/null\n"
               "echo out_time_us=1000000 >&2\n"
               "if [ \"$code\" -ne 0 ]; then echo \"Error: planned failure $code\" >&2; exit \"$code\"; fi\n"
               "printf done > \"$last\"");
    auto job_id = [](int i) { return "job-" + std::to_string(i); };
    auto output_of = [&](int i) { return out() / (job_id(i) + ".mp4"); };

    std::vector<Plan> plans;
    for (int i = 0; i < job_count; ++i) {
        const int codes[] = {0, 0, 0, 1, 69, 255};
        Plan plan{std::uniform_real_distribution(0.0, 0.15)(rng), codes[rng() % std::size(codes)]};
        write_file(m_tools / "plans" / (job_id(i) + ".mp4"),
                   "seconds=" + std::to_string(plan.seconds) + "\ncode=" + std::to_string(plan.exit_code) + "\n");
        plans.push_back(plan);
    }

    auto bridge = start_bridge();
    std::map<std::string, std::vector<Json>> replies; // by the id sent, "run-<i>" or "cancel-<n>"
    std::map<int, std::vector<std::string>> cancels_of; // job -> the ids of its cancel calls
    std::set<int> in_flight;
    int cancels = 0;

    auto take_line = [&] {
        auto line = bridge->read_json();
        if (!line)
            return false;
        if (line->contains("event")) {
            std::string job = (*line)["payload"]["jobId"];
            EXPECT_FALSE(replies.contains("run-" + job.substr(4))) << "an event after the reply of " << job;
            return true;
        }
        std::string id = (*line)["id"];
        replies[id].push_back(*line);
        if (id.starts_with("run-"))
            in_flight.erase(std::stoi(id.substr(4)));
        return true;
    };
    auto send_cancel = [&](int job) {
        std::string id = "cancel-" + std::to_string(cancels++);
        cancels_of[job].push_back(id);
        return bridge->request(id, "cancel_job", {{"jobId", job_id(job)}});
    };

    for (int i = 0; i < job_count; ++i) {
        ASSERT_TRUE(bridge->request("run-" + std::to_string(i), "run_pipeline", pipeline(job_id(i), output_of(i))));
        in_flight.insert(i);
        // A cancel for this job or a recent one, which may be preparing, converting or done.
        if (chance(0.5)) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
            ASSERT_TRUE(send_cancel(std::max(0, i - static_cast<int>(rng() % 4))));
        }
        while (in_flight.size() >= most_in_flight)
            ASSERT_TRUE(take_line());
    }
    while (!in_flight.empty() || replies.size() < job_count + static_cast<std::size_t>(cancels))
        ASSERT_TRUE(take_line());

    std::set<fs::path> finished;
    for (int i = 0; i < job_count; ++i) {
        const auto& answers = replies["run-" + std::to_string(i)];
        ASSERT_EQ(answers.size(), 1u) << job_id(i);
        const Json& reply = answers[0];
        bool cancelled = false;
        for (const auto& cancel : cancels_of[i]) {
            ASSERT_EQ(replies[cancel].size(), 1u) << cancel;
            const Json& answer = replies[cancel][0];
            cancelled = cancelled || answer.contains("ok");
            if (answer.contains("err")) {
                EXPECT_EQ(answer["err"], "This job is no longer running.") << cancel;
            }
        }
        if (reply.contains("ok")) {
            EXPECT_EQ(reply["ok"], output_of(i).string());
            EXPECT_EQ(read_file(output_of(i)), "done") << job_id(i);
            finished.insert(output_of(i));
            continue;
        }
        EXPECT_FALSE(fs::exists(output_of(i))) << job_id(i);
        if (cancelled_texts.contains(reply["err"].get<std::string>())) {
            EXPECT_TRUE(cancelled) << job_id(i) << " failed without a cancel";
        } else {
            EXPECT_EQ(reply["err"], planned_error(plans[i].exit_code)) << job_id(i);
        }
    }
    // The folder holds the finished files and nothing else.
    std::set<fs::path> present;
    for (const auto& entry : fs::directory_iterator(out()))
        present.insert(entry.path());
    EXPECT_EQ(present, finished);

    // The job table is empty: no job is running any more.
    for (int i = 0; i < job_count; ++i)
        EXPECT_EQ(bridge->call("check", "cancel_job", {{"jobId", job_id(i)}})["err"], "This job is no longer running.");
    expect_nothing_left(*bridge);
    auto status = bridge->finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(bridge->remaining().empty());
}

} // namespace
} // namespace brindlecast::test
