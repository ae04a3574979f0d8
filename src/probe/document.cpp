/*
 * Builds the JSON text for an opened media file by appending to one string from start to end.
 * probe_document writes the outer object and the streams array itself, passing the string to
 * append_stream for each stream and then to append_format. Both write through ObjectText, so the
 * order of their calls is the order of the keys.
 */
#include "document.hpp"

#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace brindlecast::probe {

namespace {

// The names written here come from FFmpeg's own tables; escaped all the same.
void append_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// One JSON object whose extent is the C++ scope: the constructor writes the opening brace, the
// destructor the closing one. The string belongs to the caller and must outlive it.
class ObjectText {
public:
    explicit ObjectText(std::string& out)
        : m_out(out)
    {
        m_out += '{';
    }
    ~ObjectText() { m_out += '}'; }

    // Returns the output itself so that the caller appends the value; exactly one value must
    // follow before the next key.
    std::string& key(std::string_view name)
    {
        if (!m_first)
            m_out += ',';
        m_first = false;
        append_string(m_out, name);
        m_out += ':';
        return m_out;
    }
    void text(std::string_view name, std::string_view value) { append_string(key(name), value); }
    void integer(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }

private:
    std::string& m_out;
    bool m_first = true;
};

void append_stream(std::string& out, const AVStream& stream)
{
    const AVCodecParameters& parameters = *stream.codecpar;
    ObjectText object(out);
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id))
        object.text("codec_name", descriptor->name);
    if (const char* type = av_get_media_type_string(parameters.codec_type))
        object.text("codec_type", type);
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO) {
        object.integer("width", parameters.width);
        object.integer("height", parameters.height);
    }
    if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) {
        object.text("sample_rate", std::to_string(parameters.sample_rate));
        object.integer("channels", parameters.ch_layout.nb_channels);
    }
    // Written as a fraction without dividing, so 30000/1001 stays exact and a zero denominator
    // does no harm here.
    object.text("avg_frame_rate", std::to_string(stream.avg_frame_rate.num) + "/" + std::to_string(stream.avg_frame_rate.den));
    // Declared after `object`, so it is destroyed first and its brace closes before the outer one.
    ObjectText disposition(object.key("disposition"));
    disposition.integer("attached_pic", (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0);
}

void append_format(std::string& out, const AVFormatContext& context)
{
    ObjectText object(out);
    object.text("format_name", context.iformat->name);
    if (context.duration != AV_NOPTS_VALUE) {
        // Seconds as FFprobe computes and prints them.
        char seconds[64];
        // The duration counts microseconds: 12500000 gives "12.500000".
        std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(context.duration) * av_q2d(AV_TIME_BASE_Q));
        object.text("duration", seconds);
    }
    if (context.bit_rate > 0)
        object.text("bit_rate", std::to_string(context.bit_rate));
}

} // namespace

std::string probe_document(const AVFormatContext& context)
{
    std::string out = R"({"streams":[)";
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        if (i > 0)
            out += ',';
        append_stream(out, *context.streams[i]);
    }
    out += R"(],"format":)";
    append_format(out, context);
    out += '}';
    return out;
}

} // namespace brindlecast::probe
