// The media probe: one FFprobe run, its JSON read strictly, condensed to MediaInfo.

#include "media_probe.hpp"

#include "../process.hpp"
#include "locator.hpp"
#include "probe_helpers.hpp"
#include "tool_answers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace brindlecast {

namespace {

constexpr std::string_view invalid_metadata = "FFprobe returned invalid metadata.";

// The probe records: only the entries asked for.
struct ProbeStream {
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> attached_pic; // from "disposition": 1 for cover art
    std::optional<std::string> avg_frame_rate; // "30000/1001"; "0/0" when unknown
    std::optional<std::uint32_t> channels;
    std::optional<std::string> sample_rate; // a whole number in a string
};

struct ProbeFormat {
    std::optional<std::string> duration;
    std::optional<std::string> format_name;
    std::optional<std::string> bit_rate; // a whole number in a string
};

struct ProbeOutput {
    std::vector<ProbeStream> streams;
    ProbeFormat format;
};

// A SAX reader that fills ProbeOutput as the parser walks the document, refusing at once a
// listed key met twice in one object or a listed value of the wrong type. Anything else is
// skipped whatever it holds. The parser keeps its own stack, so deep nesting is harmless.
class ProbeReader {
public:
    using Json = nlohmann::json;

    ProbeOutput output;
    bool complete = false; // the root object closed with both required keys

    bool null() { return land(Value::Null); }
    bool boolean(bool) { return land(Value::Other); }
    bool number_integer(Json::number_integer_t value)
    {
        if (value < 0)
            return land(Value::Other);
        return land_unsigned(static_cast<std::uint64_t>(value));
    }
    bool number_unsigned(Json::number_unsigned_t value) { return land_unsigned(value); }
    bool number_float(Json::number_float_t, const std::string&) { return land(Value::Other); }
    bool string(std::string& value)
    {
        Slot slot = expected();
        if (slot.kind == Expect::Text) {
            *slot.text = std::move(value);
            return true;
        }
        return slot.kind == Expect::Anything;
    }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t)
    {
        switch (expected().kind) {
        case Expect::Anything: return push(Place::Skipped);
        case Expect::Root: return push(Place::Root);
        case Expect::FormatObject: return push(Place::Format);
        case Expect::DispositionObject: return push(Place::Disposition);
        case Expect::StreamObject:
            output.streams.emplace_back();
            return push(Place::Stream);
        default: return false;
        }
    }
    bool start_array(std::size_t)
    {
        switch (expected().kind) {
        case Expect::Anything: return push(Place::Skipped);
        case Expect::StreamsArray: return push(Place::Streams);
        default: return false;
        }
    }
    bool end_object() { return pop(); }
    bool end_array() { return pop(); }

    bool key(std::string& name)
    {
        Frame& frame = m_stack.back();
        frame.key = std::move(name);
        int bit = listed_key(frame.place, frame.key);
        if (bit < 0)
            return true;
        if (frame.seen & (1u << bit))
            return false; // a listed key twice in one object
        frame.seen |= 1u << bit;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Place { Root, Streams, Stream, Disposition, Format, Skipped };
    enum class Expect { Anything, Root, StreamsArray, StreamObject, DispositionObject, FormatObject, Text, Unsigned32 };
    enum class Value { Null, Other };

    struct Frame {
        Place place;
        std::string key; // the key whose value comes next (objects only)
        unsigned seen = 0; // listed keys met so far, one bit each
    };

    struct Slot {
        Expect kind;
        std::optional<std::string>* text = nullptr;
        std::optional<std::uint32_t>* number = nullptr;
    };

    // The listed keys of each record, by position; -1 for any other key.
    static int listed_key(Place place, std::string_view key)
    {
        auto position = [&](std::initializer_list<std::string_view> keys) {
            int index = 0;
            for (auto listed : keys) {
                if (listed == key)
                    return index;
                ++index;
            }
            return -1;
        };
        switch (place) {
        case Place::Root: return position({ "streams", "format" });
        case Place::Stream:
            return position({ "codec_type", "codec_name", "width", "height", "disposition", "avg_frame_rate", "channels",
                "sample_rate" });
        case Place::Disposition: return position({ "attached_pic" });
        case Place::Format: return position({ "duration", "format_name", "bit_rate" });
        default: return -1;
        }
    }

    // What the document must hold at the current position.
    Slot expected()
    {
        if (m_stack.empty())
            return { Expect::Root };
        Frame& frame = m_stack.back();
        switch (frame.place) {
        case Place::Root:
            if (frame.key == "streams")
                return { Expect::StreamsArray };
            if (frame.key == "format")
                return { Expect::FormatObject };
            return { Expect::Anything };
        case Place::Streams:
            return { Expect::StreamObject };
        case Place::Stream: {
            ProbeStream& stream = output.streams.back();
            switch (listed_key(Place::Stream, frame.key)) {
            case 0: return { Expect::Text, &stream.codec_type };
            case 1: return { Expect::Text, &stream.codec_name };
            case 2: return { Expect::Unsigned32, nullptr, &stream.width };
            case 3: return { Expect::Unsigned32, nullptr, &stream.height };
            case 4: return { Expect::DispositionObject };
            case 5: return { Expect::Text, &stream.avg_frame_rate };
            case 6: return { Expect::Unsigned32, nullptr, &stream.channels };
            case 7: return { Expect::Text, &stream.sample_rate };
            default: return { Expect::Anything };
            }
        }
        case Place::Disposition:
            if (listed_key(Place::Disposition, frame.key) == 0)
                return { Expect::Unsigned32, nullptr, &output.streams.back().attached_pic };
            return { Expect::Anything };
        case Place::Format:
            switch (listed_key(Place::Format, frame.key)) {
            case 0: return { Expect::Text, &output.format.duration };
            case 1: return { Expect::Text, &output.format.format_name };
            case 2: return { Expect::Text, &output.format.bit_rate };
            default: return { Expect::Anything };
            }
        case Place::Skipped:
            break;
        }
        return { Expect::Anything };
    }

    // A scalar other than a string or an accepted integer: fine where anything goes, and
    // null also where an optional field stands (it means none).
    bool land(Value value)
    {
        Expect kind = expected().kind;
        return kind == Expect::Anything || (value == Value::Null && (kind == Expect::Text || kind == Expect::Unsigned32));
    }

    bool land_unsigned(std::uint64_t value)
    {
        Slot slot = expected();
        if (slot.kind == Expect::Unsigned32 && value <= std::numeric_limits<std::uint32_t>::max()) {
            *slot.number = static_cast<std::uint32_t>(value);
            return true;
        }
        return slot.kind == Expect::Anything;
    }

    bool push(Place place)
    {
        m_stack.push_back({ place, {}, 0 });
        return true;
    }

    bool pop()
    {
        Frame frame = std::move(m_stack.back());
        m_stack.pop_back();
        if (frame.place == Place::Root) {
            complete = frame.seen == 0b11;
            return complete;
        }
        return true;
    }

    std::vector<Frame> m_stack;
};

// An attached picture (the cover art of a song) is a still image shown beside the audio, not
// the file's video.
const ProbeStream* first_stream_of_type(const std::vector<ProbeStream>& streams, std::string_view type)
{
    for (const auto& stream : streams) {
        if (stream.codec_type == type && stream.attached_pic.value_or(0) == 0)
            return &stream;
    }
    return nullptr;
}

// A whole number in decimal digits alone, above zero: FFprobe writes 0 or "N/A" for one it
// does not know.
std::optional<std::uint64_t> read_positive(const std::optional<std::string>& text)
{
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || value == 0)
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> positive_u32(std::optional<std::uint64_t> value)
{
    if (!value || *value == 0 || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// "30000/1001" as frames per second to three decimals (29.97, 23.976); "0/0" is unknown.
std::optional<double> read_frame_rate(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    auto slash = text->find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    auto frames = read_positive(text->substr(0, slash));
    auto seconds = read_positive(text->substr(slash + 1));
    if (!frames || !seconds)
        return std::nullopt;
    return std::round(static_cast<double>(*frames) / static_cast<double>(*seconds) * 1000) / 1000;
}

} // namespace

std::optional<double> read_decimal(std::string_view text)
{
    // Checked here, so that from_chars never sees "inf", "nan", hex forms or a leading '+'.
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    auto digits = [&] {
        std::size_t begin = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return text.substr(begin, at - begin);
    };
    std::string_view whole = digits(), fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        fraction = digits();
    }
    if (whole.empty() && fraction.empty())
        return std::nullopt;
    long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool exponent_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            exponent_negative = text[at++] == '-';
        auto exponent_digits = digits();
        if (exponent_digits.empty())
            return std::nullopt;
        for (char c : exponent_digits)
            exponent = std::min(exponent * 10 + (c - '0'), 1000000L);
        if (exponent_negative)
            exponent = -exponent;
    }
    if (at != text.size())
        return std::nullopt;

    std::string_view unsigned_text = text.substr(text[0] == '+' || text[0] == '-' ? 1 : 0);
    double value = 0;
    auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large (no finite double) or too small (a zero): tell them apart by magnitude.
        auto significant = whole.find_first_not_of('0');
        long magnitude = significant != std::string_view::npos
            ? static_cast<long>(whole.size() - significant) + exponent
            : exponent - static_cast<long>(fraction.find_first_not_of('0'));
        if (magnitude > 0)
            return std::nullopt;
        value = 0;
    } else if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

Result<MediaInfo> read_probe_document(std::string_view document)
{
    // The parser would skip a byte order mark and stop at a NUL byte as if the input ended
    // there; neither may stand in a bare JSON document.
    if (document.starts_with("\xEF\xBB\xBF") || document.find('\0') != std::string_view::npos)
        return failure(std::string(invalid_metadata));
    ProbeReader reader;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(document, &reader, nlohmann::json::input_format_t::json, true);
    } catch (...) {
        parsed = false;
    }
    if (!parsed || !reader.complete)
        return failure(std::string(invalid_metadata));

    const ProbeOutput& output = reader.output;
    MediaInfo info;
    info.formatName = output.format.format_name.value_or("unknown");
    if (output.format.duration)
        info.durationSeconds = read_decimal(*output.format.duration).value_or(0);
    if (const ProbeStream* video = first_stream_of_type(output.streams, "video")) {
        info.width = video->width;
        info.height = video->height;
        info.videoCodec = video->codec_name;
        info.frameRate = read_frame_rate(video->avg_frame_rate);
    }
    if (const ProbeStream* audio = first_stream_of_type(output.streams, "audio")) {
        info.audioCodec = audio->codec_name;
        info.audioChannels = positive_u32(audio->channels);
        info.audioSampleRate = positive_u32(read_positive(audio->sample_rate));
    }
    info.bitRate = read_positive(output.format.bit_rate);
    return info;
}

namespace {

Result<CapturedRun> run_ffprobe(const std::string& path)
{
    auto ffprobe = executable("ffprobe");
    if (!ffprobe)
        return failure(ffprobe.error());
    return ask_tool(*ffprobe, { "-v", "error", "-show_entries",
        "format=duration,format_name,bit_rate:stream=codec_type,codec_name,width,height,avg_frame_rate,channels,sample_rate"
        ":stream_disposition=attached_pic", "-of", "json", file_argument(path) },
        path);
}

} // namespace

Result<MediaInfo> inspect_media(const std::string& path)
{
    auto size = regular_file_size(path);
    if (!size)
        return failure("The selected input file no longer exists.");
    // The helper gives the very document FFprobe would, without starting FFprobe for it.
    auto helped = ask_probe_helper("probe", path);
    auto run = helped ? std::move(*helped) : run_ffprobe(path);
    if (!run)
        return failure(run.error());
    if (!run->status.success())
        return failure("FFprobe could not read this media file.");
    auto info = read_probe_document(run->out);
    if (info)
        info->sizeBytes = *size;
    return info;
}

} // namespace brindlecast
