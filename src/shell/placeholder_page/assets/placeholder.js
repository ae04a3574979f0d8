// Shows whether the engine answers, so a build without the page still proves the bridge.
const status = document.getElementById("engine-status");
const detail = document.getElementById("engine-detail");
window.__brindlecast__.invoke("engine_info").then(
    (info) => {
        status.textContent = "FFmpeg ready";
        status.classList.add("ready");
        detail.textContent = info.ffmpegVersion;
    },
    (error) => {
        status.textContent = "FFmpeg unavailable";
        detail.textContent = error;
    },
);
