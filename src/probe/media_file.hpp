#pragma once

// One media file opened with libavformat the way FFprobe opens it, so that what is read
// from it matches what FFprobe reports.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <optional>
#include <string>

namespace brindlecast::probe {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecFreer>;

// The file's container opened and its streams examined; nullopt where FFprobe fails on it.
// Only the file protocol is allowed, for the file and for anything a playlist or a list of
// files inside it names: nothing is ever fetched from the network.
std::optional<FormatContext> open_media(const std::string& path);

// A decoder for the stream, opened; null when there is none or it does not open.
CodecContext open_decoder(const AVStream& stream);

} // namespace brindlecast::probe
