// Writing the bridge records as compact JSON in table order, and reading call arguments
// with their argument errors.

#include "records.hpp"

#include "process.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace brindlecast {

namespace {

// Writing

void append_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Paths and tool output may hold invalid UTF-8; the JSON we write never does.
    std::string valid = decode_utf8_lossy(text);
    out += '"';
    for (char c : valid) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// The shortest digits that read back to the same double; null when not finite.
std::string number_text(double value)
{
    // JSON has no notation for NaN or the infinities, so they are written as null.
    if (!std::isfinite(value))
        return "null";
    // Negative zero compares equal to 0, so only the sign bit tells it apart; positive zero goes
    // on and gives "0".
    if (value == 0 && std::signbit(value))
        return "-0.0"; // "-0" would read back as the integer 0
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer cannot run out and `error` needs no check. to_chars also ignores the locale,
    // so the decimal mark stays a point.
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// A length above 1 means an item already follows the bracket, since even an empty text adds its
// two quotes. An empty list gives "[]".
std::string text_array(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (const auto& text : texts) {
        if (out.size() > 1)
            out += ',';
        append_string(out, text);
    }
    return out + ']';
}

// Builds one object: `{"key":value,...}` with the keys in the order they are added.
class ObjectWriter {
public:
    // `json` goes in unescaped, so it must already be one complete JSON value; the other adders
    // convert theirs first and end up here. The key is escaped, but a key added twice is written
    // twice.
    ObjectWriter& raw(std::string_view key, std::string_view json)
    {
        m_text += m_text.empty() ? '{' : ',';
        append_string(m_text, key);
        m_text += ':';
        m_text += json;
        return *this;
    }
    ObjectWriter& text(std::string_view key, std::string_view value) { return raw(key, to_json_string(value)); }
    ObjectWriter& number(std::string_view key, double value) { return raw(key, number_text(value)); }
    ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value)
    {
        return raw(key, value ? to_json_string(*value) : "null");
    }
    ObjectWriter& optional_number(std::string_view key, const std::optional<double>& value)
    {
        return raw(key, value ? number_text(*value) : "null");
    }
    // Writes the digits directly instead of going through double, so counts above 2^53 keep their
    // exact value.
    ObjectWriter& integer(std::string_view key, const std::optional<std::uint64_t>& value)
    {
        return raw(key, value ? std::to_string(*value) : "null");
    }
    // Closes the object, "{}" when no key was added. The text is moved out, so this must be the
    // last call on a writer.
    std::string finish() { return (m_text.empty() ? "{" : std::move(m_text)) + "}"; }

private:
    // Empty until the first key, which is how raw() chooses between the opening brace and a comma;
    // the closing brace is added only by finish().
    std::string m_text;
};

} // namespace

std::string to_json_string(std::string_view text)
{
    std::string out;
    // Room for the text and its two quotes; escapes and replacement characters may still make it
    // grow.
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
}

std::string to_json(const EngineInfo& info)
{
    return ObjectWriter()
        .text("ffmpegVersion", info.ffmpegVersion)
        .text("ffprobeVersion", info.ffprobeVersion)
        .raw("hardwareEncoders", text_array(info.hardwareEncoders))
        .raw("cores", std::to_string(info.cores))
        .finish();
}

// Values that are not set appear as null rather than being left out, so a reader finds the same
// keys in every record.
std::string to_json(const MediaInfo& info)
{
    return ObjectWriter()
        .number("durationSeconds", info.durationSeconds)
        .text("formatName", info.formatName)
        .integer("width", info.width)
        .integer("height", info.height)
        .optional_text("videoCodec", info.videoCodec)
        .optional_text("audioCodec", info.audioCodec)
        .optional_number("frameRate", info.frameRate)
        .integer("audioChannels", info.audioChannels)
        .integer("audioSampleRate", info.audioSampleRate)
        .integer("bitRate", info.bitRate)
        .integer("sizeBytes", info.sizeBytes)
        .finish();
}

std::string to_json(const ProgressEvent& event)
{
    return ObjectWriter()
        .text("jobId", event.jobId)
        .number("progress", event.progress)
        .number("outTimeSeconds", event.outTimeSeconds)
        .finish();
}

std::string to_json(const MediaCollection& collection)
{
    return ObjectWriter()
        .raw("files", text_array(collection.files))
        .raw("skipped", std::to_string(collection.skipped))
        .raw("relativeFolders", text_array(collection.relativeFolders))
        .finish();
}

// Without a data URL the whole record is null, not an object holding a null field.
std::string to_json(const Thumbnail& thumbnail)
{
    if (!thumbnail.dataUrl)
        return "null";
    return ObjectWriter().text("dataUrl", *thumbnail.dataUrl).finish();
}

// Reading

namespace {

using Json = nlohmann::json;

// What an argument error says about the value met:
// "integer `5`", "floating point `22.5`", "string \"x\"", "null", ...
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
        // Whole floats come out of number_text() without a fraction: 5.0 gives "5", which would
        // read like an integer, so ".0" is added. Texts such as "22.5" or "1e+30" stay as they
        // are, and the "n" in the search keeps "null", the text for a non-finite value, from
        // becoming "null.0".
        std::string digits = number_text(value.get<double>());
        if (digits.find_first_of(".en") == std::string::npos)
            digits += ".0";
        return "floating point `" + digits + "`";
    }
    case Json::value_t::string:
        // Quoted and escaped as JSON, so a line break inside the value cannot break up the error
        // message.
        return "string " + to_json_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    return "unknown value";
}

// For a value of the wrong kind, such as "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& value, std::string_view wanted)
{
    return "invalid type: " + describe(value) + ", expected " + std::string(wanted);
}

// For the right kind of value outside what is accepted, such as "invalid value: integer `300`,
// expected u8".
std::string invalid_value(const Json& value, std::string_view wanted)
{
    return "invalid value: " + describe(value) + ", expected " + std::string(wanted);
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Field readers give the value or the bare reason.
Result<std::string> read_text(const Json& value)
{
    // Nothing is converted: the number 5 is refused, not turned into "5".
    if (!value.is_string())
        return failure(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_boolean(const Json& value)
{
    if (!value.is_boolean())
        return failure(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// An integer in 0..max; a fraction or exponent is an invalid type, a sign or size an invalid value.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view wanted)
{
    if (!value.is_number_integer()) // neither signed nor unsigned: fraction, exponent or no number
        return failure(invalid_type(value, wanted));
    // The library may hold an integer as signed or unsigned, so the sign is looked at first. Read
    // as unsigned, -1 would become 2^64-1, which a `max` of that size would let through.
    bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (negative || value.get<std::uint64_t>() > max)
        return failure(invalid_value(value, wanted));
    return value.get<std::uint64_t>();
}

// One field of the request: its key, whether it must be present, and how it is stored.
struct RequestField {
    std::string_view key;
    bool required;
    // Stores the value in the request, or gives the bare reason. It is a plain function pointer,
    // so the setters below take their target member as a template argument instead of capturing
    // it.
    Result<void> (*read)(const Json&, PipelineRequest&);
};

template <std::string PipelineRequest::*member>
Result<void> set_text(const Json& value, PipelineRequest& request)
{
    auto text = read_text(value);
    if (!text)
        return failure(text.error());
    request.*member = std::move(*text);
    return {};
}

// A u32 that may be absent or null, both meaning "not set".
template <std::optional<std::uint32_t> PipelineRequest::*member>
Result<void> set_optional_u32(const Json& value, PipelineRequest& request)
{
    // An explicit null clears the field and so ends up the same as an absent key.
    if (value.is_null()) {
        (request.*member).reset();
        return {};
    }
    auto number = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!number)
        return failure(number.error());
    // The cast loses nothing, because read_unsigned() has already refused anything above the u32
    // maximum.
    request.*member = static_cast<std::uint32_t>(*number);
    return {};
}

// Like set_optional_u32(), but negative values are allowed, so read_unsigned() cannot serve here.
Result<void> set_loudness(const Json& value, PipelineRequest& request)
{
    if (value.is_null()) {
        request.loudness.reset();
        return {};
    }
    if (!value.is_number_integer())
        return failure(invalid_type(value, "i32"));
    // Each storage form is compared in its own type. Read as signed, 18446744073709551615 would
    // turn into -1 and seem to fit; compared as unsigned it is refused. On the signed side
    // -2147483648 is the lowest value that passes.
    bool fits = value.is_number_unsigned()
        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
        : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min()
            && value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits)
        return failure(invalid_value(value, "i32"));
    request.loudness = static_cast<std::int32_t>(value.get<std::int64_t>());
    return {};
}

// Accepts 0 to 255; 256 is an invalid value. Null is refused as an invalid type, unlike in the
// optional number fields.
Result<void> set_quality(const Json& value, PipelineRequest& request)
{
    auto quality = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!quality)
        return failure(quality.error());
    request.quality = static_cast<std::uint8_t>(*quality);
    return {};
}

// Null is refused here too: a flag that need not be given must be left out, not sent as null.
template <bool PipelineRequest::*member>
Result<void> set_flag(const Json& value, PipelineRequest& request)
{
    auto flag = read_boolean(value);
    if (!flag)
        return failure(flag.error());
    request.*member = *flag;
    return {};
}

// In the record's declaration order: "missing field" names the first missing one of these.
constexpr RequestField request_fields[] = {
    { "jobId", true, set_text<&PipelineRequest::jobId> },
    { "inputPath", true, set_text<&PipelineRequest::inputPath> },
    { "outputPath", true, set_text<&PipelineRequest::outputPath> },
    { "container", true, set_text<&PipelineRequest::container> },
    { "videoCodec", true, set_text<&PipelineRequest::videoCodec> },
    { "audioCodec", true, set_text<&PipelineRequest::audioCodec> },
    { "height", false, set_optional_u32<&PipelineRequest::height> },
    { "quality", true, set_quality },
    { "removeMetadata", true, set_flag<&PipelineRequest::removeMetadata> },
    { "allowHardware", false, set_flag<&PipelineRequest::allowHardware> },
    { "makeFolders", false, set_flag<&PipelineRequest::makeFolders> },
    { "keepDates", false, set_flag<&PipelineRequest::keepDates> },
    { "audioBitrate", false, set_optional_u32<&PipelineRequest::audioBitrate> },
    { "loudness", false, set_loudness },
    { "targetSizeMB", false, set_optional_u32<&PipelineRequest::targetSizeMB> },
};

// The bare reason when the object is no PipelineRequest. Type and range faults come first,
// then the first missing required field: the order in which a walk of the keys finds them.
Result<PipelineRequest> read_request(const Json& object)
{
    if (!object.is_object())
        return failure(invalid_type(object, "struct PipelineRequest"));
    // Optional fields missing from the object keep the values a new PipelineRequest starts with.
    PipelineRequest request;
    // The walk follows the table, not the object, so keys the table does not name are ignored, and
    // of several faults the one earliest in the table is reported.
    for (const auto& field : request_fields) {
        auto value = object.find(field.key);
        if (value == object.end())
            continue;
        if (auto stored = field.read(*value, request); !stored)
            return failure(stored.error());
    }
    // Runs only once every field present has been stored, so {"quality":300} fails with the range
    // fault and not with the missing jobId.
    for (const auto& field : request_fields) {
        if (field.required && !object.contains(field.key))
            return failure("missing field `" + std::string(field.key) + "`");
    }
    return request;
}

// The argument's value, or the "missing required key" error when absent.
Result<const Json*> find_argument(const Json& args, std::string_view key, std::string_view command)
{
    // Arguments that are not an object at all are reported like a missing key.
    if (args.is_object()) {
        // The pointer given back leads into `args` and holds only while `args` lives unchanged. A
        // key present with the value null counts as found; the field reader then judges the null.
        if (auto value = args.find(key); value != args.end())
            return &*value;
    }
    return failure(argument_error(key, command,
        "command " + std::string(command) + " missing required key " + std::string(key)));
}

} // namespace

Result<std::string> read_text_argument(const nlohmann::json& args, std::string_view key, std::string_view command)
{
    auto value = find_argument(args, key, command);
    // This error already names the key and command, so it is passed on as it is; only the bare
    // reasons from the field readers still need argument_error() around them.
    if (!value)
        return failure(value.error());
    auto text = read_text(**value);
    if (!text)
        return failure(argument_error(key, command, text.error()));
    return text;
}

Result<std::vector<std::string>> read_text_list_argument(const nlohmann::json& args, std::string_view key,
                                                         std::string_view command)
{
    static constexpr std::string_view wanted = "a non-empty sequence of strings";
    auto value = find_argument(args, key, command);
    if (!value)
        return failure(value.error());
    const Json& list = **value;
    if (!list.is_array())
        return failure(argument_error(key, command, invalid_type(list, wanted)));
    // An empty list has the right type but not an accepted value, hence "invalid value: sequence,
    // expected a non-empty sequence of strings".
    if (list.empty())
        return failure(argument_error(key, command, invalid_value(list, wanted)));
    std::vector<std::string> texts;
    // The first item that is not a string fails the whole argument: ["a", 5] gives "invalid type:
    // integer `5`, expected a string", and no partial list is returned.
    for (const auto& item : list) {
        auto text = read_text(item);
        if (!text)
            return failure(argument_error(key, command, text.error()));
        texts.push_back(std::move(*text));
    }
    return texts;
}

// The key is fixed, so every fault inside the object is reported under `request`, with the reason
// from read_request() after the colon, such as "missing field `jobId`".
Result<PipelineRequest> read_request_argument(const nlohmann::json& args, std::string_view command)
{
    static constexpr std::string_view key = "request";
    auto value = find_argument(args, key, command);
    if (!value)
        return failure(value.error());
    auto request = read_request(**value);
    if (!request)
        return failure(argument_error(key, command, request.error()));
    return request;
}

} // namespace brindlecast
