// The formats, loudness and target size as a person chooses them in the real window: the
// page's own drop-downs, its core, and the real FFmpeg on a generated clip, one batch per
// choice, each output read back by FFprobe and FFmpeg.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;

constexpr auto title = "Brindlecast Desktop";
constexpr auto start_timeout = 60s;
constexpr auto batch_timeout = 180s;

// A script that sets the control labelled `name` as a person would: the drop-down's choice
// that reads `text`, or `text` typed into the field. Gives true, or what stood in the way.
std::string choose(const std::string& name, const std::string& text)
{
    return "((name, text) => {"
           " const label = [...document.querySelectorAll('label')]"
           "   .find((label) => label.firstChild?.textContent.trim() === name);"
           " const control = label?.querySelector('select, input');"
           " if (!control) return `no control labelled ${name}`;"
           " if (control.tagName === 'SELECT') {"
           "   const option = [...control.options].find((option) => option.textContent === text);"
           "   if (!option) return `${name} offers no ${text}`;"
           "   control.value = option.value;"
           "   control.dispatchEvent(new Event('change', { bubbles: true }));"
           " } else {"
           "   control.value = text;"
           "   control.dispatchEvent(new Event('input', { bubbles: true }));"
           " }"
           " return true;"
           "})("
        + nlohmann::json(name).dump() + ", " + nlohmann::json(text).dump() + ")";
}

// A script giving what the control labelled `name` shows: its chosen text, or the field's.
std::string shown(const std::string& name)
{
    return "(() => { const control = [...document.querySelectorAll('label')]"
           " .find((label) => label.firstChild?.textContent.trim() === " + nlohmann::json(name).dump()
        + ")?.querySelector('select, input');"
          " return control?.tagName === 'SELECT' ? control.selectedOptions[0].textContent : control?.value ?? null; })()";
}

struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> choices; // label, then what to choose there
    std::string extension;
    std::vector<std::string> streams; // as streams_of() reads the output
    std::optional<int> kbps = {};      // the audio's bit rate, for a file of audio alone
    std::optional<int> lufs = {};      // the integrated loudness reached
    std::optional<int> megabytes = {}; // the size aimed at
};

// Every row changes what it needs from where the row before left the choices.
const std::vector<Row> rows = {
    { "mkv_av1_opus", { { "Container", "MKV" }, { "Video", "AV1" }, { "Audio", "Opus" } }, "mkv",
      { "video av1 [0][0][0][0]", "audio opus" } },
    { "webm_vp9_vorbis", { { "Container", "WebM" }, { "Video", "VP9" }, { "Audio", "Vorbis" } }, "webm",
      { "video vp9 [0][0][0][0]", "audio vorbis" } },
    { "mp4_h265_alac", { { "Container", "MP4" }, { "Video", "H.265" }, { "Audio", "ALAC" } }, "mp4",
      { "video hevc hvc1", "audio alac" } },
    { "flac", { { "Container", "FLAC" }, { "Audio", "FLAC" } }, "flac", { "audio flac" } },
    { "ogg_vorbis", { { "Container", "OGG" }, { "Audio", "Vorbis" } }, "ogg", { "audio vorbis" } },
    { "opus_at_64_kbits", { { "Container", "Opus" }, { "Audio", "Opus" }, { "Audio bitrate", "64 kbit/s" } }, "opus",
      { "audio opus" }, 64 },
    { "mp3_at_16_lufs",
      { { "Container", "MP3" }, { "Audio", "MP3" }, { "Audio bitrate", "Auto" }, { "Loudness", "−16 LUFS (podcasts)" } },
      "mp3", { "audio mp3" }, std::nullopt, -16 },
    { "mp4_in_1_mb",
      { { "Container", "MP4" }, { "Video", "H.264" }, { "Audio", "AAC" }, { "Loudness", "Off" },
        { "Fit to size", "Custom…" }, { "Size (MB)", "1" } },
      "mp4", { "video h264 avc1", "audio aac" }, std::nullopt, std::nullopt, 1 },
};

TEST(FormatsInTheWindow, EachChoiceConvertsThroughThePageWithTheRealFfmpeg)
{
    Home home;
    const fs::path media = home / "media", out = home / "out";
    fs::create_directories(media);
    fs::create_directories(out);
    // A noisy picture, so that a megabyte for three seconds is within the encoder's reach.
    const fs::path clip = media / "clip.mkv";
    run_ffmpeg({ "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25,noise=alls=30:allf=t", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                 "10", "-c:a", "pcm_s16le", clip.string() });
    ASSERT_FALSE(HasFatalFailure());

    XDisplay display;
    PageDriver page(home / "driver");
    auto environment = page.environment();
    environment["BRINDLECAST_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
    environment["BRINDLECAST_FFPROBE_PATH"] = "/usr/bin/ffprobe";
    Program app(BRINDLECAST_DRIVER_PATH, home.environment(environment), home.path(), { clip.string() });
    auto window = display.wait_for_window(app.pid(), title, start_timeout);
    ASSERT_TRUE(window) << app.err();
    ASSERT_TRUE(page.wait_until("document.querySelector('.engine-status.ready') !== null"
                                " && document.querySelectorAll('.file-list .file-summary').length === 1",
                                start_timeout))
        << page.problem() << app.err();
    ASSERT_TRUE(choose_output_folder(page, out)) << page.problem();

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        page.evaluate(click_button(".queue-head", "Clear finished"));
        for (auto& [label, choice] : row.choices)
            ASSERT_EQ(page.evaluate(choose(label, choice)), true) << label << ": " << page.problem();
        for (auto& [label, choice] : row.choices)
            EXPECT_EQ(page.evaluate(shown(label)), choice) << label << " did not keep its choice";

        ASSERT_EQ(page.evaluate(click_button(".run-row", "Run 1 job")), true) << page.problem();
        const std::string output = "clip." + row.extension;
        ASSERT_TRUE(page.wait_until("(() => { const rows = " + queue_rows
                                        + "; return document.querySelector('.run-button') !== null && rows.length === 1"
                                          " && !/\\|(queued|running)\\|/.test(rows[0]); })()",
                                    batch_timeout))
            << page.evaluate(queue_rows).value_or(page.problem()) << app.err();
        EXPECT_EQ(page.evaluate(queue_rows), nlohmann::json::array({ output + "|completed|100%" }));

        EXPECT_EQ(names_in(out), std::set<std::string> { output }) << "a part file was left behind";
        const fs::path file = out / output;
        EXPECT_EQ(streams_of(file), row.streams);
        if (row.kbps) {
            // The container's pages add about a fifth on a clip this short.
            EXPECT_NEAR(format_number(file, "bit_rate") / 1000, *row.kbps, *row.kbps * 0.3);
        }
        if (row.lufs) {
            Loudness reached = measure_loudness(file);
            EXPECT_NEAR(reached.integrated, *row.lufs, 1.0);
            EXPECT_LE(reached.true_peak, -0.5);
        }
        if (row.megabytes) {
            double share = fs::file_size(file) / (*row.megabytes * 1e6);
            EXPECT_GE(share, 0.85);
            EXPECT_LE(share, 1.0);
        }
        if (&row == &rows.back()) {
            show_queue(page);
            save_screenshot("window-formats-sized-batch-finished.png");
        }
        fs::remove(file);
    }

    display.close(*window);
    EXPECT_EQ(app.wait_exit(30s), 0) << app.err();
}

} // namespace
} // namespace brindlecast::test
