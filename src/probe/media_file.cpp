#include "media_file.hpp"

namespace brindlecast::probe {

CodecContext open_decoder(const AVStream& stream)
{
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec)
        return nullptr;
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0)
        return nullptr;
    context->pkt_timebase = stream.time_base;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return nullptr;
    return context;
}

std::optional<FormatContext> open_media(const std::string& path)
{
    AVDictionary* options = nullptr;
    // FFprobe reads every program of a transport stream.
    av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    int error = avformat_open_input(&opened, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (error < 0)
        return std::nullopt;
    FormatContext context(opened);
    if (avformat_find_stream_info(context.get(), nullptr) < 0)
        return std::nullopt;
    // FFprobe opens a decoder for each stream it knows one for, and gives up when one of them
    // does not open.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream& stream = *context->streams[i];
        if (stream.codecpar->codec_id == AV_CODEC_ID_PROBE || !avcodec_find_decoder(stream.codecpar->codec_id))
            continue;
        if (!open_decoder(stream))
            return std::nullopt;
    }
    return context;
}

} // namespace brindlecast::probe
