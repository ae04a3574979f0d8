// The media probe: the strict reading of FFprobe's document (table), the run against fake
// FFprobe scripts, and the real FFprobe on generated media.

#include "engine/media_probe.hpp"
#include "fake_tools.hpp"

#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Every refused document in the table expects this one text, so those rows show that a document is
// refused, not which rule refused it.
constexpr const char* invalid = "FFprobe returned invalid metadata.";

// What a successful read gives, as the bridge writes it; or the error text.
std::string outcome(const Result<MediaInfo>& info) { return info ? to_json(*info) : info.error(); }

// One row of the table: a document and the single text that reading it must give, be it an answer
// or an error.
struct DocumentCase {
    const char* name;
    // A std::string rather than a C string, because the trailing_nul row ends in a NUL byte that a
    // C string would lose.
    std::string document;
    std::string expected; // a MediaInfo as JSON, or the error text
};

class ProbeDocuments : public testing::TestWithParam<DocumentCase> { };

TEST_P(ProbeDocuments, ReadStrictly)
{
    // Comparing the JSON text checks all fields of the MediaInfo at once, so a row also fails when
    // a field it does not care about changes.
    EXPECT_EQ(outcome(read_probe_document(GetParam().document)), GetParam().expected);
}

// The keys after audioCodec when the document tells none of them.
const std::string no_extras = R"("frameRate":null,"audioChannels":null,"audioSampleRate":null,"bitRate":null,"sizeBytes":0})";

// The answer when streams and format are present but tell nothing: the duration falls to 0 and the
// name to "unknown", while the rest is null. It is built from no_extras, so it must stay below it;
// namespace-scope strings in one file are initialised in the order they are written.
const std::string empty_info
    = R"({"durationSeconds":0,"formatName":"unknown","width":null,"height":null,"videoCodec":null,"audioCodec":null,)" + no_extras;

// Both arguments are pasted in as raw JSON without any check, which lets rows pass broken values
// such as NaN or a repeated key. With "[]" alone the result is
// {"streams":[],"format":{"format_name":"f"}}, whose name "f" is the one media() expects.
std::string with_streams(const std::string& streams, const std::string& format = R"({"format_name":"f"})")
{
    return R"({"streams":)" + streams + R"(,"format":)" + format + "}";
}

// A MediaInfo with formatName "f" and duration 0: `fields` up to audioCodec, then `extras`.
std::string media(const std::string& fields, const std::string& extras = no_extras)
{
    // The pieces must follow the key order of to_json, since the texts are compared as they stand.
    // The closing brace comes from `extras`, so whatever is passed there has to end with it.
    return R"({"durationSeconds":0,"formatName":"f",)" + fields + "," + extras;
}

// `fields` follows a comma, so it must hold at least one key; an empty string would leave a
// trailing comma and make the whole document invalid for the wrong reason.
std::string audio_stream(const std::string& fields)
{
    return with_streams(R"([{"codec_type":"audio","codec_name":"aac",)" + fields + "}]");
}

// `rate` is JSON, quotes included. That is how the rows tell text from a number: R"("25")" is a
// text that is no fraction and gives a null rate, while a bare 25 has the wrong type and refuses
// the document.
std::string video_rate(const std::string& rate)
{
    return with_streams(R"([{"codec_type":"video","codec_name":"h264","avg_frame_rate":)" + rate + "}]");
}

// The four keys that media() wants before the extras, for one aac audio stream. A video size and
// codec stay null because only a video stream may give them.
const std::string aac_fields = R"("width":null,"height":null,"videoCodec":null,"audioCodec":"aac")";
const std::string h264_fields = R"("width":null,"height":null,"videoCodec":"h264","audioCodec":null)";

// Each argument is JSON text, so a missing value is the word "null" and not an empty string. The
// size stays 0 because these documents are read without a file behind them. For example,
// extras("25", "null", "null") begins with "frameRate":25 and has null for the other three values.
std::string extras(const std::string& frame_rate, const std::string& channels, const std::string& sample_rate,
                   const std::string& bit_rate = "null")
{
    return R"("frameRate":)" + frame_rate + R"(,"audioChannels":)" + channels + R"(,"audioSampleRate":)" + sample_rate
        + R"(,"bitRate":)" + bit_rate + R"(,"sizeBytes":0})";
}

// A known key with the wrong JSON type, or given twice, refuses the document, even in a stream
// that is not used. Text of the right type that holds no usable value, such as "N/A" or "0/0",
// only gives null or 0. Rates are rounded: 30000/1001 is 29.97003 and expects 29.97, 24000/1001 is
// 23.97602 and expects 23.976. A width may reach 4294967295; one more is refused, whereas a sample
// rate text of 4294967296 becomes null, and the bit rate goes beyond 32 bits. Row names must be
// unique and use only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Table, ProbeDocuments,
    testing::Values(
        DocumentCase { "typical",
            R"({"programs":[],"streams":[{"index":0,"codec_name":"h264","codec_type":"video","width":1920,"height":1080},)"
            R"({"index":1,"codec_name":"aac","codec_type":"audio"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"12.345000"}})",
            R"({"durationSeconds":12.345,"formatName":"mov,mp4,m4a,3gp,3g2,mj2","width":1920,"height":1080,"videoCodec":"h264","audioCodec":"aac",)" + no_extras },
        DocumentCase { "typical_with_rates",
            R"({"streams":[{"codec_name":"h264","codec_type":"video","width":320,"height":240,"avg_frame_rate":"30000/1001","disposition":{"attached_pic":0}},)"
            R"({"codec_name":"aac","codec_type":"audio","sample_rate":"44100","channels":6,"avg_frame_rate":"0/0","disposition":{"attached_pic":0}}],)"
            R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"1.001000","size":"125620","bit_rate":"1003956"}})",
            R"({"durationSeconds":1.001,"formatName":"mov,mp4,m4a,3gp,3g2,mj2","width":320,"height":240,"videoCodec":"h264","audioCodec":"aac",)"
            + extras("29.97", "6", "44100", "1003956") },
        DocumentCase { "film_rate", video_rate(R"("24000/1001")"), media(h264_fields, extras("23.976", "null", "null")) },
        DocumentCase { "whole_rate", video_rate(R"("25/1")"), media(h264_fields, extras("25", "null", "null")) },
        DocumentCase { "unknown_rate", video_rate(R"("0/0")"), media(h264_fields) },
        DocumentCase { "rate_without_frames", video_rate(R"("0/1")"), media(h264_fields) },
        DocumentCase { "rate_over_zero", video_rate(R"("25/0")"), media(h264_fields) },
        DocumentCase { "rate_not_a_fraction", video_rate(R"("25")"), media(h264_fields) },
        DocumentCase { "rate_with_sign", video_rate(R"("-25/1")"), media(h264_fields) },
        DocumentCase { "rate_of_cover_is_not_used",
            with_streams(R"([{"codec_type":"video","codec_name":"mjpeg","avg_frame_rate":"90000/1","disposition":{"attached_pic":1}}])"),
            media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":null)") },
        DocumentCase { "channels_and_rate", audio_stream(R"("channels":1,"sample_rate":"48000")"), media(aac_fields, extras("null", "1", "48000")) },
        DocumentCase { "channels_zero", audio_stream(R"("channels":0,"sample_rate":"0")"), media(aac_fields) },
        DocumentCase { "sample_rate_not_available", audio_stream(R"("sample_rate":"N/A")"), media(aac_fields) },
        DocumentCase { "sample_rate_beyond_32_bits", audio_stream(R"("sample_rate":"4294967296")"), media(aac_fields) },
        DocumentCase { "audio_values_of_second_audio_unused",
            with_streams(R"([{"codec_type":"audio","codec_name":"aac"},{"codec_type":"audio","codec_name":"mp3","channels":2,"sample_rate":"44100"}])"),
            media(aac_fields) },
        DocumentCase { "bit_rate_not_available", with_streams("[]", R"({"format_name":"f","bit_rate":"N/A"})"),
            media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":null)") },
        DocumentCase { "bit_rate_beyond_32_bits", with_streams("[]", R"({"format_name":"f","bit_rate":"5000000000"})"),
            media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":null)", extras("null", "null", "null", "5000000000")) },
        DocumentCase { "channels_text", audio_stream(R"("channels":"2")"), invalid },
        DocumentCase { "sample_rate_number", audio_stream(R"("sample_rate":44100)"), invalid },
        DocumentCase { "frame_rate_number", video_rate("25"), invalid },
        DocumentCase { "bit_rate_number", with_streams("[]", R"({"bit_rate":128000})"), invalid },
        DocumentCase { "duplicate_channels", audio_stream(R"("channels":1,"channels":2)"), invalid },
        DocumentCase { "minimal", R"({"streams":[],"format":{}})", empty_info },
        DocumentCase { "keys_in_any_order", R"({"format":{},"streams":[]})", empty_info },
        DocumentCase { "white_space_around", " \t\r\n{\"streams\":[],\"format\":{}}\n\r\t ", empty_info },
        DocumentCase { "nulls_mean_none",
            R"({"streams":[{"codec_type":"video","codec_name":null,"width":null,"height":null}],"format":{"duration":null,"format_name":null}})",
            empty_info },
        DocumentCase { "duration_not_available", with_streams("[]", R"({"format_name":"f","duration":"N/A"})"), media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":null)") },
        DocumentCase { "duration_with_space", with_streams("[]", R"({"format_name":"f","duration":" 1"})"), media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":null)") },
        DocumentCase { "duration_exponent", with_streams("[]", R"({"format_name":"f","duration":"1.5e1"})"),
            R"({"durationSeconds":15,"formatName":"f","width":null,"height":null,"videoCodec":null,"audioCodec":null,)" + no_extras },
        DocumentCase { "audio_only", with_streams(R"([{"codec_type":"audio","codec_name":"mp3"}])"), media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":"mp3")") },
        DocumentCase { "cover_picture_is_no_video", with_streams(R"([{"codec_type":"audio","codec_name":"mp3"},{"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"default":0,"attached_pic":1}}])"),
            media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":"mp3")") },
        DocumentCase { "video_after_cover_picture", with_streams(R"([{"codec_type":"video","codec_name":"png","width":9,"height":9,"disposition":{"attached_pic":1}},{"codec_type":"video","codec_name":"h264","width":4,"height":2,"disposition":{"attached_pic":0}}])"),
            media(R"("width":4,"height":2,"videoCodec":"h264","audioCodec":null)") },
        DocumentCase { "picture_without_disposition_is_video", with_streams(R"([{"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{}}])"),
            media(R"("width":600,"height":600,"videoCodec":"mjpeg","audioCodec":null)") },
        DocumentCase { "attached_pic_text", with_streams(R"([{"disposition":{"attached_pic":"1"}}])"), invalid },
        DocumentCase { "disposition_null", with_streams(R"([{"disposition":null}])"), invalid },
        DocumentCase { "duplicate_attached_pic", with_streams(R"([{"disposition":{"attached_pic":1,"attached_pic":0}}])"), invalid },
        DocumentCase { "first_video_counts", with_streams(R"([{"codec_type":"video","codec_name":"a","width":1,"height":2},{"codec_type":"video","codec_name":"b","width":3,"height":4}])"),
            media(R"("width":1,"height":2,"videoCodec":"a","audioCodec":null)") },
        DocumentCase { "first_video_without_size", with_streams(R"([{"codec_type":"video","codec_name":"a"},{"codec_type":"video","codec_name":"b","width":3,"height":4}])"),
            media(R"("width":null,"height":null,"videoCodec":"a","audioCodec":null)") },
        DocumentCase { "type_must_match_exactly", with_streams(R"([{"codec_type":"Video","codec_name":"a"},{"codec_type":" video","codec_name":"b"},{"codec_type":"AUDIO","codec_name":"c"}])"),
            media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":null)") },
        DocumentCase { "untyped_streams_passed_over", with_streams(R"([{"codec_name":"x","width":5},{"codec_type":null},{"codec_type":"video","codec_name":"v"}])"),
            media(R"("width":null,"height":null,"videoCodec":"v","audioCodec":null)") },
        DocumentCase { "widest_width", with_streams(R"([{"codec_type":"video","width":4294967295,"height":0}])"),
            media(R"("width":4294967295,"height":0,"videoCodec":null,"audioCodec":null)") },
        DocumentCase { "extra_keys_anywhere",
            R"({"x":{"streams":1},"streams":[{"tags":{"width":"a","width":"b"},"disposition":{"default":1},"index":0,"index":1,"codec_type":"audio","codec_name":"aac","extra":[[[null]]]}],"format":{"tags":{"title":"t"},"size":"5","format_name":"f"},"y":[1,2.5,true,null,"s"]})",
            media(R"("width":null,"height":null,"videoCodec":null,"audioCodec":"aac")") },
        DocumentCase { "escaped_key_matches", R"({"streams":[{"codec_type":"vid\u0065o","w\u0069dth":7}],"format":{}})",
            R"({"durationSeconds":0,"formatName":"unknown","width":7,"height":null,"videoCodec":null,"audioCodec":null,)" + no_extras },
        DocumentCase { "no_streams", R"({"format":{}})", invalid },
        DocumentCase { "no_format", R"({"streams":[]})", invalid },
        DocumentCase { "streams_null", R"({"streams":null,"format":{}})", invalid },
        DocumentCase { "format_null", R"({"streams":[],"format":null})", invalid },
        DocumentCase { "streams_object", R"({"streams":{},"format":{}})", invalid },
        DocumentCase { "format_array", R"({"streams":[],"format":[]})", invalid },
        DocumentCase { "stream_not_object", R"({"streams":[1],"format":{}})", invalid },
        DocumentCase { "stream_null", R"({"streams":[null],"format":{}})", invalid },
        DocumentCase { "duration_number", with_streams("[]", R"({"duration":12.5})"), invalid },
        DocumentCase { "format_name_boolean", with_streams("[]", R"({"format_name":true})"), invalid },
        DocumentCase { "width_negative", with_streams(R"([{"codec_type":"video","width":-1}])"), invalid },
        DocumentCase { "width_fraction", with_streams(R"([{"width":1.5}])"), invalid },
        DocumentCase { "width_whole_float", with_streams(R"([{"width":1.0}])"), invalid },
        DocumentCase { "width_exponent", with_streams(R"([{"width":1e3}])"), invalid },
        DocumentCase { "width_too_large", with_streams(R"([{"width":4294967296}])"), invalid },
        DocumentCase { "width_huge", with_streams(R"([{"width":99999999999999999999999}])"), invalid },
        DocumentCase { "width_text", with_streams(R"([{"width":"320"}])"), invalid },
        DocumentCase { "height_object", with_streams(R"([{"height":{}}])"), invalid },
        DocumentCase { "codec_type_number", with_streams(R"([{"codec_type":5}])"), invalid },
        DocumentCase { "codec_name_array", with_streams(R"([{"codec_name":["h264"]}])"), invalid },
        DocumentCase { "width_in_unused_stream_still_checked", with_streams(R"([{"codec_type":"data","width":-5}])"), invalid },
        DocumentCase { "duplicate_streams", R"({"streams":[],"streams":[],"format":{}})", invalid },
        DocumentCase { "duplicate_format", R"({"streams":[],"format":{},"format":{}})", invalid },
        DocumentCase { "duplicate_width", with_streams(R"([{"width":1,"width":1}])"), invalid },
        DocumentCase { "duplicate_codec_type_null", with_streams(R"([{"codec_type":null,"codec_type":"video"}])"), invalid },
        DocumentCase { "duplicate_duration", with_streams("[]", R"({"duration":"1","duration":"1"})"), invalid },
        DocumentCase { "trailing_garbage", R"({"streams":[],"format":{}}x)", invalid },
        DocumentCase { "two_documents", R"({"streams":[],"format":{}}{})", invalid },
        DocumentCase { "trailing_nul", std::string(R"({"streams":[],"format":{}})") + std::string(1, '\0'), invalid },
        DocumentCase { "byte_order_mark", "\xEF\xBB\xBF{\"streams\":[],\"format\":{}}", invalid },
        DocumentCase { "empty", "", invalid },
        DocumentCase { "white_space_only", " \n", invalid },
        DocumentCase { "root_array", "[]", invalid },
        DocumentCase { "root_null", "null", invalid },
        DocumentCase { "truncated", R"({"streams":[{"codec_type":"vid)", invalid },
        DocumentCase { "comment", R"({"streams":[],/*c*/"format":{}})", invalid },
        DocumentCase { "invalid_utf8", "{\"streams\":[],\"format\":{\"format_name\":\"\xFF\"}}", invalid },
        DocumentCase { "lone_surrogate", R"({"streams":[],"format":{"format_name":"\udcff"}})", invalid },
        DocumentCase { "nan_literal", with_streams(R"([{"width":NaN}])"), invalid }),
    test::RowName());

TEST(ProbeDocuments, DeepNestingInSkippedValuesIsHarmless)
{
    // At 200000 levels, a reader that calls itself once for each bracket could run out of stack,
    // even though the value belongs to a key nobody asks for.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The brackets balance, so the value is passed over and the answer is the same as if "x" were
    // not there.
    EXPECT_EQ(outcome(read_probe_document(R"({"x":)" + deep + R"(,"streams":[],"format":{}})")), empty_info);
    // Here the brackets are never closed, so the comma after the last one is a syntax error.
    // Skipping a value must still notice that, rather than give an answer from the keys behind it.
    EXPECT_EQ(outcome(read_probe_document(R"({"x":)" + std::string(200000, '[') + R"(,"streams":[],"format":{}})")), invalid);
}

// inspect_media with a fake FFprobe given through the override.
class InspectMedia : public test::FakeEngineTest {
protected:
    // The base class holds `dir` and is built first, so this initialiser can already use it.
    fs::path input = dir / "clip.mp4";

    // The file must exist before each test, because inspect_media refuses a path that is no
    // regular file before it starts FFprobe. Its content is 11 bytes long, and
    // StandardErrorIsNeverShown expects that number as sizeBytes.
    void SetUp() override { test::write_file(input, "media bytes"); }
    // `body` is shell code that stands for FFprobe's work. A second call in the same test puts
    // another script in the same place, so one test can go through several behaviours.
    void fake_ffprobe(const std::string& body) { test::write_fake_tool(ffprobe, log, body); }
};

TEST_F(InspectMedia, RunsFfprobeWithTheListedArguments)
{
    fake_ffprobe(R"(printf '{"streams":[],"format":{"format_name":"mp4"}}')");
    auto info = inspect_media(input.string());
    // GoogleTest builds the message after << only when the check fails, so error() is asked only
    // of a result that has one. ASSERT also leaves the test here, before the lines below read the
    // value.
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->formatName, "mp4");
    // The whole list is compared, so an argument that is added, dropped or moved fails the test,
    // and so does a second launch. The last part shows that the tool gets an empty standard input
    // and cannot wait for, or eat, the input of the program that started it.
    EXPECT_EQ(test::log_lines(log), (std::vector<std::string> {
                                        "ffprobe|-v|error|-show_entries|" + test::probe_entries + "|-of|json|"
                                            + input.string() + "|stdin=/dev/null" }));
}

TEST_F(InspectMedia, OddPathsArePassedUnchanged)
{
    // The path is the seventh argument, after -v, error, -show_entries, the entries, -of and json.
    // It goes to a file of its own through printf '%s', which adds no newline, so a name with a
    // line break in it can be compared byte for byte.
    fake_ffprobe(R"(printf '%s' "$7" > ")" + (dir / "seen").string() + R"("; printf '{"streams":[],"format":{}}')");
    // The names try a line break, a leading dash, a byte that is not UTF-8, and characters a shell
    // would expand. The literal with \xFF is split in two because a hex escape takes all hex
    // digits that follow, and the "b" of "byte" is one.
    for (std::string name : { "new\nline.mp4", "-leading-dash.mp4", "bad\xFF" "byte.mp4", "$(id) 'quote\".mp4" }) {
        fs::path odd = dir / name;
        test::write_file(odd, "media");
        auto info = inspect_media(odd.string());
        EXPECT_TRUE(info) << (info ? "" : info.error());
        EXPECT_EQ(test::read_file(dir / "seen"), odd.string());
    }
    // A relative path is anchored to the current folder, so "-" cannot start an option.
    test::ScopedCurrentDirectory cwd(dir.path());
    // This uses the file the loop above left in the folder; only the way it is named differs.
    ASSERT_TRUE(inspect_media("-leading-dash.mp4"));
    EXPECT_EQ(test::read_file(dir / "seen"), "./-leading-dash.mp4");
}

TEST_F(InspectMedia, APathThatIsNoRegularFileIsRefusedBeforeFfprobe)
{
    // The fake tool would answer any path with a good document, so a refusal below can only come
    // from a check made before it.
    fake_ffprobe(R"(printf '{"streams":[],"format":{}}')");
    fs::create_symlink(input, dir / "link.mp4");
    fs::create_symlink(dir / "nowhere", dir / "dangling.mp4");
    // A link to a regular file is followed and accepted. This run also proves that the fake tool
    // works, without which the empty log at the end would mean nothing.
    EXPECT_TRUE(inspect_media((dir / "link.mp4").string()));
    // The accepted run has written to the log; it is emptied so that the last check counts only
    // the refused paths.
    test::write_file(log, "");
    // A folder, a missing file, a link to nothing and an empty path all get the same text, so the
    // caller cannot tell them apart.
    for (std::string path : { dir.path().string(), (dir / "missing.mp4").string(), (dir / "dangling.mp4").string(), std::string() }) {
        EXPECT_EQ(outcome(inspect_media(path)), "The selected input file no longer exists.") << path;
    }
    EXPECT_TRUE(test::log_lines(log).empty());
}

TEST_F(InspectMedia, AFailingFfprobeIsNotRead)
{
    // The script prints a document that would be accepted and then fails, so the exit status has
    // to be judged before the output is.
    fake_ffprobe(R"(printf '{"streams":[],"format":{}}'; exit 1)");
    EXPECT_EQ(outcome(inspect_media(input.string())), "FFprobe could not read this media file.");
    // The shell kills itself with a signal after printing, so it ends without an exit code of its
    // own. That must count as a failure too, with the same text.
    fake_ffprobe(R"(printf '{"streams":[],"format":{}}'; kill -9 $$)");
    EXPECT_EQ(outcome(inspect_media(input.string())), "FFprobe could not read this media file.");
}

TEST_F(InspectMedia, StandardErrorIsNeverShown)
{
    // The script succeeds although it writes to standard error, so such output is neither a
    // failure nor part of the answer.
    fake_ffprobe(R"(printf 'secret' >&2; printf '{"streams":[],"format":{"format_name":"x"}}')");
    // The fake document tells no size, so the 11 comes from the input file itself, whose content
    // is "media bytes".
    EXPECT_EQ(outcome(inspect_media(input.string())),
        R"({"durationSeconds":0,"formatName":"x","width":null,"height":null,"videoCodec":null,"audioCodec":null,)"
        R"("frameRate":null,"audioChannels":null,"audioSampleRate":null,"bitRate":null,"sizeBytes":11})");
    // With a good exit status and unreadable output the error is the one for invalid metadata, not
    // the one for a failed run, and it holds nothing of what the tool wrote.
    fake_ffprobe(R"(printf 'secret' >&2; printf 'not json')");
    EXPECT_EQ(outcome(inspect_media(input.string())), invalid);
}

TEST_F(InspectMedia, LocatorAndLaunchFailures)
{
    // Written as a plain file, the tool is found but cannot be started, and the system's own error
    // is passed on: 13 is EACCES on Linux.
    test::write_file(ffprobe, "no execute permission");
    EXPECT_EQ(outcome(inspect_media(input.string())), "Permission denied (os error 13)");
    // Without FFprobe anywhere, the probe helper beside the program still reads the file.
    ScopedEnv no_override("BRINDLECAST_FFPROBE_PATH", nullptr);
    // The input holds only the words "media bytes", so failing to read it is the right answer
    // here; what counts is that the text is no longer a launch error.
    EXPECT_EQ(outcome(inspect_media(input.string())), "FFprobe could not read this media file.");
}

// The real FFprobe on media made by the real FFmpeg.
class InspectRealMedia : public testing::Test {
protected:
    TempDir dir;
    // With the override taken away, inspect_media chooses its reader by itself instead of being
    // led to a fake script.
    ScopedEnv ffprobe_override { "BRINDLECAST_FFPROBE_PATH", nullptr };
};

TEST_F(InspectRealMedia, VideoWithAudio)
{
    auto clip = dir / "clip.mp4";
    // The arguments are the length in seconds, the width, the height and whether there is sound.
    test::make_media(clip, 1.0, 320, 240, true);
    auto info = inspect_media(clip.string());
    ASSERT_TRUE(info) << info.error();
    // FFmpeg has one reader for this whole family of formats and names it by the full list, so an
    // MP4 file does not give just "mp4".
    EXPECT_EQ(info->formatName, "mov,mp4,m4a,3gp,3g2,mj2");
    // The length is only near one second, because encoded sound and pictures come in whole frames.
    EXPECT_NEAR(info->durationSeconds, 1.0, 0.1);
    EXPECT_EQ(info->width, 320u);
    EXPECT_EQ(info->height, 240u);
    EXPECT_EQ(info->videoCodec, "h264");
    EXPECT_EQ(info->audioCodec, "aac");
}

TEST_F(InspectRealMedia, AudioOnly)
{
    auto clip = dir / "tone.wav";
    // Width and height 0 ask for a file without a picture stream, which is why size and video
    // codec must be missing below rather than 0 or empty.
    test::make_media(clip, 0.5, 0, 0, true);
    auto info = inspect_media(clip.string());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->formatName, "wav");
    EXPECT_NEAR(info->durationSeconds, 0.5, 0.05);
    EXPECT_EQ(info->width, std::nullopt);
    EXPECT_EQ(info->height, std::nullopt);
    EXPECT_EQ(info->videoCodec, std::nullopt);
    // 16-bit little-endian PCM is what FFmpeg puts in a WAV file when no codec is asked for.
    EXPECT_EQ(info->audioCodec, "pcm_s16le");
}

// One file to generate and the values to find in it. std::nullopt means the value must be missing,
// so a 0 in its place fails the row.
struct GeneratedCase {
    const char* name;
    // Without a -f for the output, FFmpeg picks the container from this name's ending, so changing
    // the ending changes what is tested.
    std::string file;
    std::vector<std::string> ffmpeg_arguments; // the output file follows
    std::optional<double> frame_rate;
    std::optional<std::uint32_t> channels;
    std::optional<std::uint32_t> sample_rate;
};

class GeneratedMedia : public testing::TestWithParam<GeneratedCase> {
protected:
    TempDir dir;
    ScopedEnv ffprobe_override { "BRINDLECAST_FFPROBE_PATH", nullptr };
};

TEST_P(GeneratedMedia, RatesChannelsAndSize)
{
    const GeneratedCase& c = GetParam();
    auto file = dir / c.file;
    // The row is shared and const, and the output path differs with each temporary folder, so the
    // path is added to a copy. It must come last, because FFmpeg applies options to the next file
    // named after them.
    auto arguments = c.ffmpeg_arguments;
    arguments.push_back(file.string());
    test::run_ffmpeg(arguments);
    auto info = inspect_media(file.string());
    ASSERT_TRUE(info) << info.error();
    // An exact comparison of doubles works because the rate arrives already rounded: 30000/1001
    // must have become the same double as the literal 29.97.
    EXPECT_EQ(info->frameRate, c.frame_rate);
    EXPECT_EQ(info->audioChannels, c.channels);
    EXPECT_EQ(info->audioSampleRate, c.sample_rate);
    EXPECT_EQ(info->sizeBytes, fs::file_size(file));
    // The whole file's rate: its size over its length, headers and all.
    ASSERT_TRUE(info->bitRate);
    // Bytes become bits by the factor 8. A two-second file of 32000 bytes would give 32000 * 8 / 2
    // = 128000 bits per second.
    double whole_rate = static_cast<double>(info->sizeBytes) * 8 / info->durationSeconds;
    // The margin is relative, 5 percent, so it suits low and high rates alike; at 128000 it allows
    // 6400 either way.
    EXPECT_NEAR(static_cast<double>(*info->bitRate), whole_rate, whole_rate * 0.05);
}

// The rate is set in the tone source itself and ends its option text. It is passed as text such as
// "44100", the same number the row expects back.
std::vector<std::string> two_seconds_of_tone_at(const std::string& rate)
{
    return { "-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=" + rate };
}

// `first` is taken by value so that it can grow and be returned while the caller's list stays as
// it was.
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A 5.1 layout counts as 6 channels, the low-frequency one included. In the last row the nested
// joined() calls keep both inputs ahead of the codec options; an option placed between them would
// be applied to the second input instead of the output.
INSTANTIATE_TEST_SUITE_P(Table, GeneratedMedia,
    testing::Values(
        GeneratedCase { "stereo_mp3", "tone.mp3", joined(two_seconds_of_tone_at("44100"), { "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k" }),
            std::nullopt, 2u, 44100u },
        GeneratedCase { "mono_wav", "tone.wav", joined(two_seconds_of_tone_at("48000"), { "-ac", "1" }), std::nullopt, 1u, 48000u },
        GeneratedCase { "surround_aac_in_mp4", "tone.mp4",
            joined(two_seconds_of_tone_at("48000"), { "-af", "aformat=channel_layouts=5.1", "-c:a", "aac", "-b:a", "384k" }),
            std::nullopt, 6u, 48000u },
        GeneratedCase { "ntsc_video_without_audio", "clip.mkv",
            { "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=2", "-c:v", "mpeg4", "-b:v", "400k" }, 29.97,
            std::nullopt, std::nullopt },
        GeneratedCase { "pal_video_with_audio", "clip.mp4",
            joined({ "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2" },
                joined(two_seconds_of_tone_at("44100"), { "-c:v", "mpeg4", "-b:v", "400k", "-c:a", "aac", "-b:a", "64k", "-ac", "2" })),
            25.0, 2u, 44100u }),
    test::RowName());

TEST_F(InspectRealMedia, OddFileNames)
{
    auto source = dir / "source.mkv";
    test::make_media(source, 0.2, 64, 48, false);
    for (std::string name : { "new\nline.mkv", "bad\xFF" "byte.mkv", "sp ace 'quote\".mkv", "-dash.mkv" }) {
        // The clip is encoded once under a plain name and then copied, so only inspect_media has
        // to cope with the odd names, not the FFmpeg run that makes the clip.
        fs::copy_file(source, dir / name);
        auto info = inspect_media((dir / name).string());
        ASSERT_TRUE(info) << name << ": " << info.error();
        EXPECT_EQ(info->width, 64u) << name;
        EXPECT_EQ(info->audioCodec, std::nullopt) << name;
    }
}

TEST_F(InspectRealMedia, RelativeNamesThatLookLikeOptionsOrProtocolsAreFiles)
{
    test::make_media(dir / "source.mkv", 0.2, 64, 48, false);
    // The names have to be given bare, without a folder in front, since only then can they be
    // mistaken for something else.
    test::ScopedCurrentDirectory cwd(dir.path());
    // To FFmpeg's tools a leading dash starts an option, "file:" names a protocol, and "pipe:0"
    // means standard input. The copies are real files with exactly these names, and a width of 64
    // shows that the copy was read.
    for (std::string name : { "-i.mkv", "file:clip.mkv", "pipe:0" }) {
        fs::copy_file("source.mkv", name);
        auto info = inspect_media(name);
        ASSERT_TRUE(info) << name << ": " << info.error();
        EXPECT_EQ(info->width, 64u) << name;
    }
}

TEST_F(InspectRealMedia, NotMedia)
{
    test::write_file(dir / "notes.txt", "just some words\n");
    // Both files exist and are regular, so they pass the check on the path and fail only in the
    // reader, with a different text from that of a missing file.
    EXPECT_EQ(outcome(inspect_media((dir / "notes.txt").string())), "FFprobe could not read this media file.");
    test::write_file(dir / "empty.mp4", "");
    EXPECT_EQ(outcome(inspect_media((dir / "empty.mp4").string())), "FFprobe could not read this media file.");
}

} // namespace
} // namespace brindlecast
