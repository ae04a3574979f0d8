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

// Owns what one of FFmpeg's functions that take the pointer's address frees.
template <class T, void (*release)(T**)>
struct Releaser {
    void operator()(T* owned) const { release(&owned); }
};
template <class T, void (*release)(T**)>
using Owned = std::unique_ptr<T, Releaser<T, release>>;

using FormatContext = Owned<AVFormatContext, avformat_close_input>;
using CodecContext = Owned<AVCodecContext, avcodec_free_context>;

// The file's container opened and its streams examined; nullopt where FFprobe fails on it.
// Only the file protocol is allowed, for the file and for anything a playlist or a list of
// files inside it names: nothing is ever fetched from the network.
std::optional<FormatContext> open_media(const std::string& path);

// A decoder for the stream, opened; null when there is none or it does not open.
CodecContext open_decoder(const AVStream& stream);

} // namespace brindlecast::probe
