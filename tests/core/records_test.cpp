// The bridge records as JSON, and the argument reader's results and errors.

#include "records.hpp"
#include "support.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace brindlecast {
namespace {

using Json = nlohmann::json;

// The whole text is compared, so a renamed key or a changed order fails as well as a wrong value.
// An empty list is still written, as [].
TEST(RecordsWriting, EngineInfoInTableOrder)
{
    EngineInfo info { "ffmpeg version 6", "ffprobe version 6", { "h264_nvenc", "hevc_qsv" }, 4 };
    EXPECT_EQ(to_json(info), R"({"ffmpegVersion":"ffmpeg version 6","ffprobeVersion":"ffprobe version 6",)"
                             R"("hardwareEncoders":["h264_nvenc","hevc_qsv"],"cores":4})");
    info.hardwareEncoders.clear();
    EXPECT_EQ(to_json(info), R"({"ffmpegVersion":"ffmpeg version 6","ffprobeVersion":"ffprobe version 6",)"
                             R"("hardwareEncoders":[],"cores":4})");
}

TEST(RecordsWriting, MediaInfoWithEveryField)
{
    // The last two numbers are above 4294967295, so they come out right only if they are kept in
    // more than 32 bits.
    MediaInfo info { 12.345, "mov,mp4,m4a,3gp,3g2,mj2", 1920, 1080, "h264", "aac", 29.97, 2, 44100, 5000000000u,
        8000000000u };
    EXPECT_EQ(to_json(info), R"({"durationSeconds":12.345,"formatName":"mov,mp4,m4a,3gp,3g2,mj2",)"
                             R"("width":1920,"height":1080,"videoCodec":"h264","audioCodec":"aac","frameRate":29.97,)"
                             R"("audioChannels":2,"audioSampleRate":44100,"bitRate":5000000000,"sizeBytes":8000000000})");
}

TEST(RecordsWriting, AudioOnlyMediaInfoKeepsItsKeysAsNull)
{
    // The fields left out take their defaults: the optional ones are written as null, while the
    // size is a plain number and gives 0. A duration of zero is written as 0, without a decimal
    // point.
    MediaInfo info { 0, "wav", std::nullopt, std::nullopt, std::nullopt, "pcm_s16le" };
    EXPECT_EQ(to_json(info), R"({"durationSeconds":0,"formatName":"wav","width":null,"height":null,)"
                             R"("videoCodec":null,"audioCodec":"pcm_s16le","frameRate":null,"audioChannels":null,)"
                             R"("audioSampleRate":null,"bitRate":null,"sizeBytes":0})");
}

TEST(RecordsWriting, LargestWidthIsWrittenWhole)
{
    // 4294967295 is the largest 32-bit value and would turn into -1 if it passed through a signed
    // one. A height of 0 is a value and must not be taken for an absent one.
    MediaInfo info { 1, "x", 4294967295u, 0u, std::nullopt, std::nullopt };
    EXPECT_EQ(Json::parse(to_json(info))["width"].get<std::uint64_t>(), 4294967295u);
    // Both numbers are read back as 64-bit, so the test itself cannot cut them short.
    EXPECT_EQ(Json::parse(to_json(info))["height"].get<std::uint64_t>(), 0u);
}

TEST(RecordsWriting, ThumbnailOrNull)
{
    EXPECT_EQ(to_json(Thumbnail { "data:image/jpeg;base64,/9j/" }), R"({"dataUrl":"data:image/jpeg;base64,/9j/"})");
    // A thumbnail without data makes the whole record null, not an object with a null in it. The
    // slashes in the line above stay unescaped.
    EXPECT_EQ(to_json(Thumbnail {}), "null");
}

TEST(RecordsWriting, ProgressEvent)
{
    // Whole doubles are written without a fraction, so 50.0 gives 50, while 99.5 and 0.04 keep
    // their digits.
    EXPECT_EQ(to_json(ProgressEvent { "job-1", 50, 50 }), R"({"jobId":"job-1","progress":50,"outTimeSeconds":50})");
    EXPECT_EQ(to_json(ProgressEvent { "j", 99.5, 0.04 }), R"({"jobId":"j","progress":99.5,"outTimeSeconds":0.04})");
}

TEST(RecordsWriting, NonFiniteNumbersAreNull)
{
    // JSON has no way to write these values, and putting them out as they are would make the whole
    // record unreadable.
    double nan = std::numeric_limits<double>::quiet_NaN();
    double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_json(ProgressEvent { "j", nan, -infinity }), R"({"jobId":"j","progress":null,"outTimeSeconds":null})");
    MediaInfo info;
    info.durationSeconds = infinity;
    info.formatName = "x";
    // Only the start is compared, since the rest of the record is not the point here.
    EXPECT_TRUE(to_json(info).starts_with(R"({"durationSeconds":null,)"));
}

TEST(RecordsWriting, NumbersReadBackToTheSameDouble)
{
    // The list holds fractions with no exact binary form, the smallest and the largest double, a
    // large whole number and minus zero. Each must be written with enough digits to give the very
    // same value again.
    for (double value : { 0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308, 123456789.123456789,
             -0.0, 12.345, 1e21, 4294967296.5 }) {
        std::string text = to_json(ProgressEvent { "j", value, value });
        Json parsed = Json::parse(text);
        EXPECT_EQ(parsed["progress"].get<double>(), value) << text;
        // Minus zero equals zero, so the comparison above cannot tell them apart. The sign
        // survives only if the text marks the number as floating: a bare -0 would be read back as
        // the integer 0.
        EXPECT_EQ(std::signbit(parsed["progress"].get<double>()), std::signbit(value)) << text;
    }
}

TEST(RecordsWriting, CompactWithoutWhiteSpace)
{
    // One value holds a space of its own, so the test looks for a space after a colon or comma and
    // not for spaces in general.
    std::string text = to_json(MediaInfo { 1.5, "a b", 1, 2, "c", "d" });
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.find(", "), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// One text and its JSON form, the surrounding quotes included.
struct StringCase {
    const char* name;
    std::string text;
    std::string json;
};

class JsonStrings : public testing::TestWithParam<StringCase> { };

TEST_P(JsonStrings, EscapeWhatJsonRequires)
{
    std::string json = to_json_string(GetParam().text);
    EXPECT_EQ(json, GetParam().json);
    // Parsing with exceptions turned off gives a discarded value on bad input, so a failure is
    // reported together with the text that caused it.
    EXPECT_FALSE(Json::parse(json, nullptr, false).is_discarded()) << json;
}

INSTANTIATE_TEST_SUITE_P(Table, JsonStrings,
    testing::Values(
        StringCase { "plain", "/home/u/clip.mp4", R"("/home/u/clip.mp4")" },
        StringCase { "quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")" },
        StringCase { "newline_tab_return", "a\nb\tc\r", R"("a\nb\tc\r")" },
        StringCase { "other_controls", std::string("\x01\x1f\b\f\0", 5), R"("\u0001\u001f\b\f\u0000")" },
        StringCase { "delete_kept", "\x7f", "\"\x7f\"" },
        StringCase { "unicode_kept", "Mot\xC3\xB6rhead \xE2\x80\xA8", "\"Mot\xC3\xB6rhead \xE2\x80\xA8\"" },
        StringCase { "invalid_utf8_replaced", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"" },
        StringCase { "empty", "", R"("")" }),
    test::RowName());

// Argument reading

// A result as one comparable text: "value: ..." or the bare error.
std::string outcome(const Result<std::string>& result) { return result ? "value: " + *result : result.error(); }
// For a request it is enough to say that it decoded; ReadsEveryField looks at the values.
std::string outcome(const Result<PipelineRequest>& result) { return result ? "decoded" : result.error(); }

// `args` is the whole argument object as JSON text, and `expected` is what outcome() makes of the
// result.
struct TextArgumentCase {
    const char* name;
    const char* args;
    std::string expected;
};

class TextArguments : public testing::TestWithParam<TextArgumentCase> { };

TEST_P(TextArguments, ReadOnlyAString)
{
    EXPECT_EQ(outcome(read_text_argument(Json::parse(GetParam().args), "path", "probe_media")), GetParam().expected);
}

// The start shared by all errors in the table below. It is a plain C string, so a row has to wrap
// it in std::string before adding to it.
constexpr const char* path_head = "invalid args `path` for command `probe_media`: ";

// Keys are matched by exact case and unknown ones are passed over. An array in place of the object
// counts as a missing key, not as a wrong type. A wrong type is named by its JSON kind: numbers
// and booleans are quoted, with integers kept apart from floating point, while arrays and objects
// are named without their content. An empty string is a string and is accepted.
INSTANTIATE_TEST_SUITE_P(Table, TextArguments,
    testing::Values(
        TextArgumentCase { "string", R"({"path":"/a/b.mp4"})", "value: /a/b.mp4" },
        TextArgumentCase { "extra_keys_ignored", R"({"other":1,"path":"x","jobId":2})", "value: x" },
        TextArgumentCase { "empty_string", R"({"path":""})", "value: " },
        TextArgumentCase { "missing", R"({})",
            std::string(path_head) + "command probe_media missing required key path" },
        TextArgumentCase { "case_differs", R"({"Path":"x"})",
            std::string(path_head) + "command probe_media missing required key path" },
        TextArgumentCase { "not_an_object", R"(["x"])",
            std::string(path_head) + "command probe_media missing required key path" },
        TextArgumentCase { "integer", R"({"path":5})", std::string(path_head) + "invalid type: integer `5`, expected a string" },
        TextArgumentCase { "negative", R"({"path":-5})", std::string(path_head) + "invalid type: integer `-5`, expected a string" },
        TextArgumentCase { "float", R"({"path":2.5})",
            std::string(path_head) + "invalid type: floating point `2.5`, expected a string" },
        TextArgumentCase { "null", R"({"path":null})", std::string(path_head) + "invalid type: null, expected a string" },
        TextArgumentCase { "boolean", R"({"path":true})",
            std::string(path_head) + "invalid type: boolean `true`, expected a string" },
        TextArgumentCase { "array", R"({"path":["x"]})", std::string(path_head) + "invalid type: sequence, expected a string" },
        TextArgumentCase { "object", R"({"path":{}})", std::string(path_head) + "invalid type: map, expected a string" }),
    test::RowName());

TEST(TextArguments, CancelJobIdNamesItsKeyAndCommand)
{
    // Both names in the message come from the call, so another key and command must show up in it.
    EXPECT_EQ(outcome(read_text_argument(Json::parse(R"({"jobId":7})"), "jobId", "cancel_job")),
        "invalid args `jobId` for command `cancel_job`: invalid type: integer `7`, expected a string");
}

// A request that decodes as it stands; the tests below change a field or two of it. It leaves out
// `allowHardware`, `makeFolders`, `keepDates`, `loudness` and `targetSizeMB`, so it also shows
// that these may be absent.
Json full_request()
{
    return Json::parse(R"({"jobId":"job-1","inputPath":"/in/a.mov","outputPath":"/out/a.mp4","container":"mp4",)"
                       R"("videoCodec":"h264","audioCodec":"aac","height":720,"quality":23,"removeMetadata":true,"audioBitrate":128})");
}

// Puts the request under its key, as the command's arguments carry it. Anything that converts to
// JSON may be given, which the tests with a text, a number or null make use of.
Result<PipelineRequest> read_request(const Json& request)
{
    return read_request_argument(Json { { "request", request } }, "run_pipeline");
}

TEST(RequestArgument, ReadsEveryField)
{
    auto request = read_request(full_request());
    // Stops the test here on a failure, because the lines below read through a result that would
    // hold no request.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->jobId, "job-1");
    EXPECT_EQ(request->inputPath, "/in/a.mov");
    EXPECT_EQ(request->outputPath, "/out/a.mp4");
    EXPECT_EQ(request->container, "mp4");
    EXPECT_EQ(request->videoCodec, "h264");
    EXPECT_EQ(request->audioCodec, "aac");
    EXPECT_EQ(request->height, 720u);
    EXPECT_EQ(request->quality, 23);
    EXPECT_TRUE(request->removeMetadata);
    EXPECT_EQ(request->audioBitrate, 128u);
}

TEST(RequestArgument, OptionalFlagsHaveTheirDefaults)
{
    // The pointer to member lets one loop check all three flags. `absent` is the value expected
    // when the key is not there.
    struct Flag {
        const char* key;
        bool PipelineRequest::*member;
        bool absent;
    };
    // Hardware use is on unless the request turns it off; the other two are off unless it turns
    // them on.
    for (auto [key, member, absent] : { Flag { "allowHardware", &PipelineRequest::allowHardware, true },
                                        Flag { "makeFolders", &PipelineRequest::makeFolders, false },
                                        Flag { "keepDates", &PipelineRequest::keepDates, false } }) {
        Json request = full_request();
        // Has to come first: from the inner loop on, the key is set in this request.
        EXPECT_EQ(read_request(request).value().*member, absent) << key;
        for (bool given : { false, true }) {
            request[key] = given;
            EXPECT_EQ(read_request(request).value().*member, given) << key;
        }
        // The text "true" is not turned into a boolean, not even for a flag that could fall back
        // on its default.
        request[key] = "true";
        EXPECT_EQ(outcome(read_request(request)), "invalid args `request` for command `run_pipeline`: invalid type: string \"true\", expected a boolean") << key;
    }
}

TEST(RequestArgument, ReadsLoudnessAndTargetSizeWhenGiven)
{
    Json request = full_request();
    auto plain = read_request(request);
    ASSERT_TRUE(plain);
    // Absent stays distinct from any number, so later code can tell that no target was asked for.
    EXPECT_EQ(plain->loudness, std::nullopt);
    EXPECT_EQ(plain->targetSizeMB, std::nullopt);
    // Loudness is read as a signed number, while the size in the line below may not be negative.
    request["loudness"] = -23;
    request["targetSizeMB"] = 100000;
    auto set = read_request(request);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->loudness, -23);
    EXPECT_EQ(set->targetSizeMB, 100000u);
}

TEST(RequestArgument, DropsThePagesNameKey)
{
    Json with_name = full_request();
    // A key the request type has no member for is passed over and does not make the request fail.
    with_name["name"] = "Web video";
    auto request = read_request(with_name);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->jobId, "job-1");
}

TEST(RequestArgument, AbsentAndNullHeightOrBitrateMeanTheSame)
{
    Json absent = full_request();
    // One request lacks the two keys and the other has them as null; both must leave the members
    // empty, not at 0.
    absent.erase("height");
    absent.erase("audioBitrate");
    Json null_fields = full_request();
    null_fields["height"] = nullptr;
    null_fields["audioBitrate"] = nullptr;
    for (const Json& given : { absent, null_fields }) {
        auto request = read_request(given);
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->height, std::nullopt);
        EXPECT_EQ(request->audioBitrate, std::nullopt);
    }
}

// One change to the full request and what reading it must give. The change is to a single field,
// so the reason can only come from that one.
struct RequestCase {
    const char* name;
    const char* field;
    Json value; // discarded: remove the field
    std::string reason; // empty: decodes
};

class RequestFields : public testing::TestWithParam<RequestCase> { };

TEST_P(RequestFields, RefuseWithTheirReason)
{
    Json request = full_request();
    // The discarded mark is tested before it is used, because it stands for no JSON value and must
    // not be stored in the request.
    if (GetParam().value.is_discarded())
        request.erase(GetParam().field);
    else
        request[GetParam().field] = GetParam().value;
    auto result = read_request(request);
    // The table mixes rows that decode with rows that are refused, and an empty reason tells them
    // apart.
    if (GetParam().reason.empty())
        EXPECT_TRUE(result) << result.error();
    else
        EXPECT_EQ(outcome(result), "invalid args `request` for command `run_pipeline`: " + GetParam().reason);
}

// The mark for taking a field out. Null could not serve, since it is a value that rows of their
// own put to the test.
const Json removed = Json(Json::value_t::discarded);

// Only kind and range are checked here, not sense: quality 60 and height 0 both decode. An integer
// out of range is an invalid value: 256 does not fit u8 and must not wrap to 0, just as 4294967296
// does not fit u32 nor 2147483648 i32. Any other kind is an invalid type, and a number written
// with a point or an exponent is floating even when whole, so 2e1 is refused as 20.0. Null passes
// for loudness and target size, but not for quality, the strings or the flags, though
// `allowHardware` may be missing.
INSTANTIATE_TEST_SUITE_P(Table, RequestFields,
    testing::Values(
        RequestCase { "quality_300", "quality", 300, "invalid value: integer `300`, expected u8" },
        RequestCase { "quality_256", "quality", 256, "invalid value: integer `256`, expected u8" },
        RequestCase { "quality_255", "quality", 255, "" },
        RequestCase { "quality_60", "quality", 60, "" },
        RequestCase { "quality_0", "quality", 0, "" },
        RequestCase { "quality_negative", "quality", -1, "invalid value: integer `-1`, expected u8" },
        RequestCase { "quality_fraction", "quality", 22.5, "invalid type: floating point `22.5`, expected u8" },
        RequestCase { "quality_exponent", "quality", Json::parse("2e1"), "invalid type: floating point `20.0`, expected u8" },
        RequestCase { "quality_whole_float", "quality", Json::parse("23.0"), "invalid type: floating point `23.0`, expected u8" },
        RequestCase { "quality_null", "quality", nullptr, "invalid type: null, expected u8" },
        RequestCase { "quality_string", "quality", "23", "invalid type: string \"23\", expected u8" },
        RequestCase { "quality_missing", "quality", removed, "missing field `quality`" },
        RequestCase { "height_largest", "height", 4294967295u, "" },
        RequestCase { "height_zero", "height", 0, "" },
        RequestCase { "height_too_large", "height", 4294967296u, "invalid value: integer `4294967296`, expected u32" },
        RequestCase { "height_negative", "height", -720, "invalid value: integer `-720`, expected u32" },
        RequestCase { "height_fraction", "height", 720.5, "invalid type: floating point `720.5`, expected u32" },
        RequestCase { "height_boolean", "height", true, "invalid type: boolean `true`, expected u32" },
        RequestCase { "audio_bitrate_fraction", "audioBitrate", 127.5, "invalid type: floating point `127.5`, expected u32" },
        RequestCase { "audio_bitrate_string", "audioBitrate", "128", "invalid type: string \"128\", expected u32" },
        RequestCase { "audio_bitrate_negative", "audioBitrate", -64, "invalid value: integer `-64`, expected u32" },
        RequestCase { "video_codec_null", "videoCodec", nullptr, "invalid type: null, expected a string" },
        RequestCase { "job_id_number", "jobId", 5, "invalid type: integer `5`, expected a string" },
        RequestCase { "container_array", "container", Json::array(), "invalid type: sequence, expected a string" },
        RequestCase { "output_object", "outputPath", Json::object(), "invalid type: map, expected a string" },
        RequestCase { "remove_metadata_string", "removeMetadata", "true", "invalid type: string \"true\", expected a boolean" },
        RequestCase { "remove_metadata_number", "removeMetadata", 1, "invalid type: integer `1`, expected a boolean" },
        RequestCase { "remove_metadata_null", "removeMetadata", nullptr, "invalid type: null, expected a boolean" },
        RequestCase { "remove_metadata_false", "removeMetadata", false, "" },
        RequestCase { "allow_hardware_missing", "allowHardware", removed, "" },
        RequestCase { "allow_hardware_false", "allowHardware", false, "" },
        RequestCase { "allow_hardware_null", "allowHardware", nullptr, "invalid type: null, expected a boolean" },
        RequestCase { "allow_hardware_string", "allowHardware", "false", "invalid type: string \"false\", expected a boolean" },
        RequestCase { "loudness_negative", "loudness", -16, "" },
        RequestCase { "loudness_null", "loudness", nullptr, "" },
        RequestCase { "loudness_fraction", "loudness", -16.5, "invalid type: floating point `-16.5`, expected i32" },
        RequestCase { "loudness_too_large", "loudness", 2147483648u, "invalid value: integer `2147483648`, expected i32" },
        RequestCase { "target_size_null", "targetSizeMB", nullptr, "" },
        RequestCase { "target_size_negative", "targetSizeMB", -8, "invalid value: integer `-8`, expected u32" },
        RequestCase { "loudness_missing", "loudness", removed, "" },
        RequestCase { "loudness_string", "loudness", "-16", "invalid type: string \"-16\", expected i32" },
        RequestCase { "target_size_boolean", "targetSizeMB", true, "invalid type: boolean `true`, expected u32" },
        RequestCase { "input_missing", "inputPath", removed, "missing field `inputPath`" },
        RequestCase { "audio_missing", "audioCodec", removed, "missing field `audioCodec`" }),
    test::RowName());

TEST(RequestArgument, NamesTheFirstMissingFieldInTableOrder)
{
    Json request = full_request();
    // `quality` is taken out first, yet `inputPath` is the one named: the order of the fields
    // decides, not the order of removal. With nothing there at all, the first field, `jobId`, is
    // named.
    request.erase("quality");
    request.erase("inputPath");
    EXPECT_EQ(outcome(read_request(request)), "invalid args `request` for command `run_pipeline`: missing field `inputPath`");
    EXPECT_EQ(outcome(read_request(Json::object())), "invalid args `request` for command `run_pipeline`: missing field `jobId`");
}

TEST(RequestArgument, AWrongTypeComesBeforeAMissingField)
{
    // `jobId` and others are missing here too, but the error is about the one field present. So a
    // caller that sends a wrong type hears of that before any gaps.
    Json request = Json::parse(R"({"quality":"high"})");
    EXPECT_EQ(outcome(read_request(request)), "invalid args `request` for command `run_pipeline`: invalid type: string \"high\", expected u8");
}

TEST(RequestArgument, MissingOrNotARecord)
{
    const std::string head = "invalid args `request` for command `run_pipeline`: ";
    // Without the key the message says so; with the key there and a value of the wrong kind, it
    // names the kind found and the record expected.
    EXPECT_EQ(outcome(read_request_argument(Json::object(), "run_pipeline")), head + "command run_pipeline missing required key request");
    EXPECT_EQ(outcome(read_request("x")), head + "invalid type: string \"x\", expected struct PipelineRequest");
    // Null under the key counts as a wrong type, not as a missing key.
    EXPECT_EQ(outcome(read_request(nullptr)), head + "invalid type: null, expected struct PipelineRequest");
    EXPECT_EQ(outcome(read_request(7)), head + "invalid type: integer `7`, expected struct PipelineRequest");
    EXPECT_EQ(outcome(read_request(false)), head + "invalid type: boolean `false`, expected struct PipelineRequest");
    // An empty array is no substitute for an empty object, which would be asked for its `jobId`
    // instead.
    EXPECT_EQ(outcome(read_request(Json::array())), head + "invalid type: sequence, expected struct PipelineRequest");
}

} // namespace
} // namespace brindlecast
