// Exercises the window's bridge and content policy from inside the real web view and sends
// what it saw to the probe, which prints it for the test to judge.
const bridge = window.__brindlecast__;
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
    violations.push({ blocked: event.blockedURI, directive: event.effectiveDirective });
});

const settle = (promise) => promise.then(
    (value) => ({ resolved: value }),
    (reason) => ({ rejected: reason, type: typeof reason }),
);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function bridgeChecks() {
    const seen = {};
    seen.echo = await settle(bridge.invoke("probe_echo", { value: { list: [1, "two", null], text: "é ✓" } }));
    seen.failure = await settle(bridge.invoke("probe_fail", { text: "Nope: \"quoted\" and\nnew line" }));
    seen.unknown = await Promise.all(
        ["Engine_info", "engine_info ", "read_file", "openDialog"].map((name) => settle(bridge.invoke(name))));
    seen.coreArgumentError = await settle(bridge.invoke("probe_media", {}));
    seen.badDialogFilter = await settle(bridge.openDialog({ filters: [{ name: "All", extensions: ["*"] }] }));

    // A reply that comes seconds later from a worker thread, its events first, while
    // another call is answered meanwhile.
    const heard = [];
    const heardTwice = [];
    const stop = bridge.listen("job-progress", (payload) => heard.push(payload));
    bridge.listen("job-progress", (payload) => heardTwice.push(payload));
    const unsubscribed = [];
    bridge.listen("job-progress", (payload) => unsubscribed.push(payload))();
    const order = [];
    const started = performance.now();
    const later = bridge.invoke("probe_later", { seconds: 2, events: 3, value: "late" }).then((value) => {
        order.push("later");
        return { value, eventsBeforeReply: heard.length, milliseconds: performance.now() - started };
    });
    await bridge.invoke("probe_echo", { value: 1 }).then(() => order.push("echo"));
    seen.later = await later;
    seen.later.order = order;
    seen.events = { heard, heardTwice: heardTwice.length, unsubscribed: unsubscribed.length };
    stop();

    const many = await Promise.all(
        Array.from({ length: 200 }, (_, i) => bridge.invoke("probe_echo", { value: i })));
    seen.manyInOrder = many.every((value, i) => value === i);

    seen.frozen = Object.isFrozen(bridge);
    try {
        window.__brindlecast__ = null;
    } catch (error) {
        seen.replaceRefused = error.name;
    }
    seen.stillThere = window.__brindlecast__ === bridge;
    return seen;
}

// Adds a script element; the policy must refuse both the inline one and the foreign one.
function addScript(fill) {
    const script = document.createElement("script");
    fill(script);
    document.head.append(script);
}

async function policyChecks() {
    const seen = {};
    addScript((script) => { script.textContent = "window.inlineScriptRan = true;"; });
    addScript((script) => { script.src = "app://elsewhere/assets/foreign.js"; });
    await sleep(300);
    seen.inlineScriptRan = window.inlineScriptRan === true;
    seen.foreignScriptRan = window.foreignScriptRan === true;
    try {
        seen.evalResult = eval("1 + 1");
    } catch (error) {
        seen.evalRefused = error.name;
    }
    seen.fileFetch = await settle(fetch("file:///etc/hostname").then((response) => response.status));
    seen.foreignFetch = await settle(fetch("https://example.invalid/data").then((response) => response.status));
    seen.ownFetch = await settle(fetch("/assets/foreign.js").then((response) => response.text()));
    seen.stylesheet = getComputedStyle(document.body).backgroundColor;
    seen.inlineStyleWidth = getComputedStyle(document.getElementById("inline-styled")).width;
    seen.fallback = await settle(fetch("/no/such/file.js").then((response) => response.text()));
    seen.withHtml = await settle(fetch("/about").then((response) => response.text()));
    seen.withIndex = await settle(fetch("/docs").then((response) => response.text()));
    seen.newWindow = window.open("app://main/about.html") === null;
    location.href = "https://example.com/";
    await sleep(300);
    location.href = "file:///etc/hostname";
    await sleep(700);
    seen.stayed = location.href;
    seen.violations = violations;
    return seen;
}

async function dialogChecks() {
    const seen = [];
    const forms = [
        { multiple: true, filters: [{ name: "Audio and video", extensions: ["mp4", "mov"] }] },
        { directory: true },
        { multiple: true },
        {},
    ];
    for (const options of forms)
        seen.push(await settle(bridge.openDialog(options)));
    return seen;
}

async function storageCheck() {
    const runs = Number(localStorage.getItem("probe-runs") ?? 0);
    localStorage.setItem("probe-runs", String(runs + 1));
    return { runsBefore: runs };
}

// Starts a conversion that is still running when the test closes the window.
async function closingCheck() {
    const request = await bridge.invoke("probe_request");
    return { ended: await settle(bridge.invoke("run_pipeline", { request })) };
}

// The desktop commands: each path of the test's request shown in its folder, then one
// notification for each step, once the test has made the window active or not.
async function desktopChecks() {
    const request = await bridge.invoke("probe_request");
    const seen = { shown: [], notified: [] };
    for (const path of request.show)
        seen.shown.push(await settle(bridge.invoke("show_in_folder", { path })));
    for (const name of request.steps) {
        await bridge.invoke("probe_step", { name });
        // The window learns that it lost or gained the focus a moment after the display's
        // focus moved, later still on a loaded machine: wait until the page sees it too.
        for (let waited = 0; document.hasFocus() !== (name === "active") && waited < 10000; waited += 50)
            await sleep(50);
        seen.notified.push(await settle(bridge.invoke("notify", { title: "Batch finished", body: "2 converted · 40 s" })));
    }
    seen.badNotify = await settle(bridge.invoke("notify", { title: "Batch finished" }));
    return seen;
}

// For the benchmark: the first engine_info's timing, then the paths of the prepared request
// probed one at a time and then all at once (other copies, so nothing comes from memory),
// with the main loop's lateness watched during the latter.
async function probingBench() {
    const clock = () => performance.timeOrigin + performance.now();
    const engineCalled = clock();
    const engine = await settle(bridge.invoke("engine_info"));
    const engineAnswered = clock();
    const { oneByOne, atOnce } = await bridge.invoke("probe_request");
    let started = clock();
    for (const path of oneByOne)
        await bridge.invoke("probe_media", { path });
    const oneByOneMs = clock() - started;
    await bridge.invoke("probe_watch_main_loop");
    started = clock();
    const probed = await Promise.all(atOnce.map((path) => settle(bridge.invoke("probe_media", { path }))));
    const atOnceMs = clock() - started;
    const lateness = await bridge.invoke("probe_main_loop_lateness");
    return { engineCalled, engineAnswered, engineOk: "resolved" in engine, oneByOneMs, atOnceMs,
             failed: probed.filter((result) => !("resolved" in result)).length, lateness };
}

const checks = { desktop: desktopChecks, bench: probingBench, closing: closingCheck, bridge: bridgeChecks, policy: policyChecks, dialogs: dialogChecks, storage: storageCheck };

async function main() {
    const mode = await bridge.invoke("probe_mode");
    let report;
    try {
        report = await checks[mode]();
    } catch (error) {
        report = { error: String(error) };
    }
    await bridge.invoke("probe_report", { report });
}

main();
