// Run in the real page by brindlecast-window-bench for bench/memory.py: it finds the page's
// controls by their labels, as a person would, and reports what it saw as JSON lines.
// Its task comes from the bench: {"task": "idle" | "list" | "convert", "files": N,
// "scroll": {"step": px, "frames": N}}.
(() => {
  "use strict";
  const bridge = window.__brindlecast__;
  const now = () => performance.timeOrigin + performance.now();
  const report = (event, details = {}) => bridge.invoke("bench_report", { report: { event, at: now(), ...details } });
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(test, what, seconds = 600) {
    for (const end = now() + seconds * 1000; now() < end; await pause(100)) {
      const found = test();
      if (found) return found;
    }
    throw new Error(`no ${what} after ${seconds} s`);
  }

  const buttonLabelled = (pattern) =>
    [...document.querySelectorAll("button")].find((button) => pattern.test(button.textContent.trim()));

  // Every file listed and none still waiting for its probe, as the list's count says: the
  // list keeps only the rows near the view in the document.
  function allListed(count) {
    const listed = `${count.toLocaleString("en-US")} ${count === 1 ? "file" : "files"}`;
    return document.querySelector(".files-panel .panel-note")?.textContent === listed;
  }

  function scrollerOf(element) {
    for (let node = element.parentElement; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (/(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight) return node;
    }
    return document.scrollingElement;
  }

  // Scrolls down the list a fixed step per frame for a number of frames, as a quick fling of
  // the wheel does, noting how long each frame took.
  async function scrollDown({ step, frames }) {
    const scroller = scrollerOf(document.querySelector(".file-list"));
    const intervals = [];
    let last = await frame();
    while (intervals.length < frames && scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) {
      scroller.scrollTop += step;
      const next = await frame();
      intervals.push(next - last);
      last = next;
    }
    intervals.sort((a, b) => a - b);
    const at = (share) => intervals[Math.min(intervals.length - 1, Math.floor(share * intervals.length))];
    return {
      frames: intervals.length, medianMs: at(0.5), p95Ms: at(0.95), longestMs: intervals[intervals.length - 1],
      over50Ms: intervals.filter((ms) => ms > 50).length,
    };
  }

  async function drive() {
    const task = await bridge.invoke("bench_task");
    await until(() => document.querySelector("main"), "page");
    await frame();
    await frame();
    await report("ready");
    if (task?.task === "list") {
      await until(() => allListed(task.files), `${task.files} listed files`);
      await frame();
      await report("listed");
      if (task.scroll) await report("scrolled", await scrollDown(task.scroll));
    } else if (task?.task === "convert") {
      const files = task.files ?? 1;
      await until(() => allListed(files), "listed files");
      (await until(() => buttonLabelled(/^Choose folder$/), "folder button")).click();
      const run = await until(() => {
        const button = buttonLabelled(/^Run \d* ?jobs?$/);
        return button && !button.disabled && button;
      }, "run button", 120);
      run.click();
      await until(() => document.querySelectorAll(".queue-list article").length === files, "queue rows", 60);
      await frame();
      await report("started", { pageHeight: document.documentElement.scrollHeight });
    }
  }

  drive().catch((error) => report("failed", { error: String(error?.message ?? error) }));
})();
