#pragma once

// The job table: job id -> the running FFmpeg process, behind one lock that is held for
// a single insert, removal or lookup-and-kill, never while FFmpeg runs.
// (Filled in with the conversion jobs.)

namespace brindlecast {

class EngineState;

} // namespace brindlecast
