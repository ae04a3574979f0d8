// Decoding one frame, scaling it down with libswscale, turning it upright and encoding it
// with libavcodec's JPEG encoder.

#include "picture.hpp"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace brindlecast::probe {

namespace {

using Frame = Owned<AVFrame, av_frame_free>;
using Packet = Owned<AVPacket, av_packet_free>;

// sws_freeContext takes the pointer itself, not its address, so Owned cannot be used for it.
struct ScalerFreer {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// JPEG quantiser scales, best first: the second is for pictures so busy that the first
// passes the byte limit.
constexpr int picture_qualities[] = { 5, 31 };

// A video decodes a while from the key frame before the one wanted; past this many packets
// the last frame decoded is taken.
constexpr int most_packets_after_seek = 2000;

enum class Turn { None, Clockwise, HalfWay, Anticlockwise };

// The turn that shows the stream upright, as its display matrix says (mirroring ignored).
Turn upright_turn(const AVStream& stream)
{
    const auto* matrix = reinterpret_cast<const int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix)
        return Turn::None;
    // FFmpeg gives the angle anticlockwise; the negation makes it clockwise. It is NaN for a
    // matrix that holds no rotation.
    double degrees = -av_display_rotation_get(matrix);
    if (std::isnan(degrees))
        return Turn::None;
    // Brings the angle into the range from -0.9 up to 359.1, so that one just short of a full turn
    // lands near 0. For example, -90 becomes 270, an anticlockwise turn.
    degrees -= 360 * std::floor(degrees / 360 + 0.9 / 360);
    if (std::abs(degrees - 90) < 1)
        return Turn::Clockwise;
    if (std::abs(degrees - 180) < 1)
        return Turn::HalfWay;
    if (std::abs(degrees - 270) < 1)
        return Turn::Anticlockwise;
    return Turn::None;
}

// Takes the frames the decoder has ready; true once one at or after `target` (AV_TIME_BASE
// units) came, or one without a time. `last` holds the latest frame.
bool receive_until(AVCodecContext& decoder, const AVStream& stream, std::int64_t target, Frame& last)
{
    Frame frame(av_frame_alloc());
    if (!frame)
        return false;
    while (avcodec_receive_frame(&decoder, frame.get()) >= 0) {
        std::int64_t time = frame->best_effort_timestamp;
        // The time was read above because this move empties `frame`, which then needs a new
        // allocation for the next round.
        last = std::move(frame);
        frame.reset(av_frame_alloc());
        if (!frame || time == AV_NOPTS_VALUE || av_rescale_q(time, stream.time_base, AV_TIME_BASE_Q) >= target)
            return true;
    }
    // Reached when the decoder wants more input, is drained or fails; `last` still keeps the
    // latest frame that came.
    return false;
}

// Seeks to a point at or before the wanted time, then decodes forward until receive_until reports
// that the time is reached. If the packets run out or the limit is met first, the latest frame
// decoded is the answer; null means that none was.
Frame video_frame(AVFormatContext& context, const AVStream& stream, double seconds)
{
    auto decoder = open_decoder(stream);
    if (!decoder)
        return nullptr;
    std::int64_t start = context.start_time != AV_NOPTS_VALUE ? context.start_time : 0;
    // Times in the file count from the container's start: with a start of 1.4 s, asking for 10 s
    // gives a target of 11400000. The seek below passes stream -1, which makes it take this same
    // unit.
    std::int64_t target = start + std::llround(seconds * AV_TIME_BASE);
    // A failed seek leaves the file at its start, from where the frame is still reached.
    if (seconds > 0)
        av_seek_frame(&context, -1, target, AVSEEK_FLAG_BACKWARD);
    Frame last;
    Packet packet(av_packet_alloc());
    if (!packet)
        return nullptr;
    // Only packets of the wanted stream count towards the limit, so interleaved audio does not use
    // it up.
    for (int packets = 0; packets < most_packets_after_seek && av_read_frame(&context, packet.get()) >= 0;) {
        bool ours = packet->stream_index == stream.index;
        // A packet the decoder refuses is passed over rather than ending the search. Sending comes
        // before the unref, which empties the packet for the next read.
        bool sent = ours && avcodec_send_packet(decoder.get(), packet.get()) >= 0;
        av_packet_unref(packet.get());
        if (!ours)
            continue;
        ++packets;
        if (sent && receive_until(*decoder, stream, target, last))
            return last;
    }
    // A null packet tells the decoder that the input has ended, so it hands over the frames it was
    // holding back for reordering.
    avcodec_send_packet(decoder.get(), nullptr);
    receive_until(*decoder, stream, target, last);
    return last;
}

// A cover is a single packet kept in the stream itself, so nothing is read or sought in the file.
// The packet here takes its own reference, and freeing it leaves the stream's copy intact.
Frame cover_frame(const AVStream& stream)
{
    auto decoder = open_decoder(stream);
    Packet packet(av_packet_alloc());
    if (!decoder || !packet || av_packet_ref(packet.get(), &stream.attached_pic) < 0)
        return nullptr;
    Frame last;
    if (avcodec_send_packet(decoder.get(), packet.get()) >= 0)
        avcodec_send_packet(decoder.get(), nullptr);
    // AV_NOPTS_VALUE is the smallest 64-bit integer, so as a target it accepts the first frame
    // whatever its time.
    receive_until(*decoder, stream, AV_NOPTS_VALUE, last);
    return last;
}

// The YUVJ formats imply full range by themselves; for others the frame's flag decides, and an
// unspecified range counts as limited.
bool full_range(const AVFrame& frame)
{
    switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return frame.color_range == AVCOL_RANGE_JPEG;
    }
}

// Format and size must be set before the buffers are requested, since they determine the planes.
// Rows may be padded, so pixels have to be addressed through linesize, not width.
Frame new_picture(int width, int height)
{
    Frame picture(av_frame_alloc());
    if (!picture)
        return nullptr;
    picture->format = AV_PIX_FMT_YUVJ420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 0) < 0)
        return nullptr;
    return picture;
}

// Needed even when the size stays the same, because it also converts to the YUVJ420P layout that
// turned and encode_jpeg work on.
Frame scaled(const AVFrame& frame, int width, int height)
{
    std::unique_ptr<SwsContext, ScalerFreer> scaler(sws_getContext(frame.width, frame.height,
        static_cast<AVPixelFormat>(frame.format), width, height, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    Frame picture = new_picture(width, height);
    if (!scaler || !picture)
        return nullptr;
    // Reads the source with its own matrix and range and writes full range with the default
    // matrix. Brightness 0 and 1 << 16, which is 1.0 in fixed point, leave the picture's tones
    // unadjusted.
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(frame.colorspace), full_range(frame) ? 1 : 0,
        sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, picture->data, picture->linesize) <= 0)
        return nullptr;
    return picture;
}

// Each plane turned on its own: a 4:2:0 chroma plane of w×h turns into one of h×w, which is
// what the turned picture's chroma plane measures.
Frame turned(const AVFrame& picture, Turn turn)
{
    bool sideways = turn == Turn::Clockwise || turn == Turn::Anticlockwise;
    Frame result = new_picture(sideways ? picture.height : picture.width, sideways ? picture.width : picture.height);
    if (!result)
        return nullptr;
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes round up: a picture 5 pixels wide has 3 chroma columns.
        int width = plane == 0 ? picture.width : (picture.width + 1) / 2;
        int height = plane == 0 ? picture.height : (picture.height + 1) / 2;
        int out_width = sideways ? height : width;
        int out_height = sideways ? width : height;
        // Goes over the result's pixels and looks up the source of each. Turning a 3×2 plane
        // clockwise, the result's (1, 0) reads from (0, 0): the top left corner moves to the top
        // right.
        for (int y = 0; y < out_height; ++y) {
            for (int x = 0; x < out_width; ++x) {
                int from_x = x, from_y = y;
                switch (turn) {
                case Turn::Clockwise: from_x = y, from_y = height - 1 - x; break;
                case Turn::Anticlockwise: from_x = width - 1 - y, from_y = x; break;
                case Turn::HalfWay: from_x = width - 1 - x, from_y = height - 1 - y; break;
                case Turn::None: break;
                }
                result->data[plane][y * result->linesize[plane] + x] = picture.data[plane][from_y * picture.linesize[plane] + from_x];
            }
        }
    }
    return result;
}

// Opens a new encoder on each call, so the same picture can be encoded again at another quality.
// It overwrites the picture's quality, type and time, but not its pixels.
std::optional<std::string> encode_jpeg(AVFrame& picture, int quality)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecContext encoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    Packet packet(av_packet_alloc());
    if (!encoder || !packet)
        return std::nullopt;
    encoder->width = picture.width;
    encoder->height = picture.height;
    encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
    // The encoder does not open without a time base; for a single picture its value has no effect
    // on the image.
    encoder->time_base = { 1, 25 };
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    // With the QSCALE flag the quality is fixed and given in lambda units, 118 per step: scale 5
    // becomes 590.
    encoder->global_quality = FF_QP2LAMBDA * quality;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0)
        return std::nullopt;
    picture.quality = encoder->global_quality;
    picture.pict_type = AV_PICTURE_TYPE_I;
    picture.pts = 0;
    if (avcodec_send_frame(encoder.get(), &picture) < 0 || avcodec_receive_packet(encoder.get(), packet.get()) < 0)
        return std::nullopt;
    // Copies the bytes out, as the packet is freed on return.
    return std::string(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
}

} // namespace

// Picks a stream, gets one frame from it, then scales, turns and encodes that frame. A cover is
// used only when there is no ordinary video stream, not when decoding the video fails.
std::optional<std::string> picture_jpeg(AVFormatContext& context, double seconds, const PictureLimits& limits)
{
    AVStream* video = nullptr;
    AVStream* cover = nullptr;
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        // A reference to whichever pointer applies, so the first stream of each kind is kept.
        AVStream*& slot = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? cover : video;
        if (!slot)
            slot = stream;
    }
    Frame frame = video ? video_frame(context, *video, seconds) : cover ? cover_frame(*cover) : Frame();
    if (!frame || frame->width <= 0 || frame->height <= 0)
        return std::nullopt;

    // A frame exists here, so at least one of the two pointers is set.
    AVStream& shown = video ? *video : *cover;
    Turn turn = upright_turn(shown);
    bool sideways = turn == Turn::Clockwise || turn == Turn::Anticlockwise;
    // The frame's own pixel shape, else the container's, as FFmpeg itself settles it.
    AVRational pixel = av_guess_sample_aspect_ratio(&context, &shown, frame.get());
    // Stretches the width for non-square pixels: 1440×1080 with 4:3 pixels is shown 1920 wide. An
    // unknown shape counts as square.
    double aspect = pixel.num > 0 && pixel.den > 0 ? av_q2d(pixel) : 1;
    double shown_width = frame->width * aspect, shown_height = frame->height;
    // The limits hold for the upright picture, so a sideways one is measured with its sides
    // swapped. 1920×1080 to be turned within 320×320 scales to 320×180 and ends as 180×320. The
    // 1.0 prevents enlarging.
    double fit = std::min({ 1.0, limits.width / (sideways ? shown_height : shown_width),
        limits.height / (sideways ? shown_width : shown_height) });
    // A very thin picture could round to 0, which no frame can have, hence the minimum of 1.
    int width = std::max(1, static_cast<int>(std::lround(shown_width * fit)));
    int height = std::max(1, static_cast<int>(std::lround(shown_height * fit)));

    // Scaling comes first because width and height are those before the turn.
    Frame picture = scaled(*frame, width, height);
    if (picture && turn != Turn::None)
        picture = turned(*picture, turn);
    if (!picture)
        return std::nullopt;
    // The coarser scale is tried only when the first result is too large. If that one is too large
    // as well, there is no picture.
    for (int quality : picture_qualities) {
        auto jpeg = encode_jpeg(*picture, quality);
        if (!jpeg)
            return std::nullopt;
        if (jpeg->size() <= limits.bytes)
            return jpeg;
    }
    return std::nullopt;
}

} // namespace brindlecast::probe
