#pragma once

#include "media_file.hpp"

#include <string>

namespace brindlecast::probe {

// The JSON document FFprobe writes for the entries the core asks of it ("format=duration,
// format_name,bit_rate:stream=codec_type,codec_name,width,height,avg_frame_rate,channels,
// sample_rate:stream_disposition=attached_pic" with "-of json"), each value written as FFprobe
// writes it and left out where FFprobe leaves it out.
std::string probe_document(const AVFormatContext& context);

} // namespace brindlecast::probe
