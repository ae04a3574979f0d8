// The window's parts that need no display: the embedded page, the policy, navigation,
// the brand mark, the dialogs' options and filters, and the hop to the main thread.

#include "brand_mark.hpp"
#include "desktop.hpp"
#include "dialogs.hpp"
#include "main_thread.hpp"
#include "page_assets.hpp"
#include "shell.hpp"
#include "support.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;

// Calls the window's separate parts directly and compares them with literal values or with the
// page folder on disk. Page files go from embedded_page through find_asset to decompress, and the
// script's hash is computed here a second time with GLib, so the embedded one is checked against
// an independent result. Several tests are tables of rows, where a new case is one more row. The
// thread tests first make a MainThreadClaim on the thread that is to count as the main one, since
// post and require_main_thread are judged against it.
std::string sha256_base64(const std::string& bytes)
{
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    guint8 digest[32];
    // Goes in as the room in the buffer and comes back as the number of bytes written, 32 for
    // SHA-256.
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    // GLib allocates this text, so it is copied into the string before g_free releases it.
    gchar* text = g_base64_encode(digest, length);
    std::string encoded { text };
    g_free(text);
    return encoded;
}

TEST(EmbeddedPage, HoldsEveryFileOfThePageFolderExactly)
{
    const fs::path folder = BRINDLECAST_TEST_PAGE_DIR;
    std::size_t files = 0;
    for (auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // Keys are paths below the folder with a leading slash: assets/probe.js becomes
        // /assets/probe.js.
        auto key = "/" + fs::relative(entry.path(), folder).string();
        auto* asset = find_asset(embedded_page(), key);
        ASSERT_NE(asset, nullptr);
        // A path without an entry is answered with /index.html, so a pointer that is not null does
        // not yet show that this file is embedded.
        ASSERT_EQ(asset->path, key);
        auto text = decompress(*asset);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, test::read_file(entry.path())) << key;
        // Compression may enlarge a tiny file a little: one of 5 bytes may take up to 20.
        EXPECT_LT(asset->compressed.size(), asset->size + 16) << key;
    }
    // The loop finds files missing from the program; the count also finds embedded ones that the
    // folder does not hold.
    EXPECT_EQ(files, embedded_page().assets.size());
}

TEST(EmbeddedPage, ContentTypesFollowTheExtensions)
{
    struct Row {
        const char* path;
        const char* type;
    };
    for (auto [path, type] : { Row { "/index.html", "text/html; charset=utf-8" },
                               Row { "/assets/probe.js", "text/javascript; charset=utf-8" },
                               Row { "/assets/probe.css", "text/css; charset=utf-8" } })
        EXPECT_EQ(find_asset(embedded_page(), path)->content_type, type) << path;
}

TEST(EmbeddedPage, LooksUpPathThenHtmlThenFolderIndexThenTheDocument)
{
    struct Row {
        const char* requested;
        const char* served;
    };
    // /about gains .html, /docs gains its folder's index, and whatever matches nothing gets the
    // document. The path with two dots is just one more key without an entry.
    for (auto [requested, served] : {
             Row { "/assets/probe.js", "/assets/probe.js" },
             Row { "/about", "/about.html" },
             Row { "/docs", "/docs/index.html" },
             Row { "/", "/index.html" },
             Row { "", "/index.html" },
             Row { "/assets/missing.js", "/index.html" },
             Row { "/../etc/passwd", "/index.html" },
         })
        EXPECT_EQ(find_asset(embedded_page(), requested)->path, served) << requested;
}

TEST(EmbeddedPage, PolicyCarriesTheModuleScriptsHash)
{
    auto script = test::read_file(fs::path(BRINDLECAST_TEST_PAGE_DIR) / "assets/probe.js");
    // The single quotes belong to the policy's syntax for a hash. The hash covers the file's exact
    // bytes, so any change to the script changes it.
    auto hash = "'sha256-" + sha256_base64(script) + "'";
    EXPECT_EQ(embedded_page().script_hash, hash);
    // The whole string is compared, so the order of the directives and the spacing count too.
    EXPECT_EQ(content_policy(embedded_page(), "app://main"),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "connect-src ipc: app://main; script-src 'self' "
                  + hash);
}

TEST(EmbeddedPage, DamagedAssetIsAnErrorNotGarbage)
{
    static constexpr unsigned char garbage[] = { 0x1b, 0xff, 0x00, 0x42, 0x13 };
    auto* index = find_asset(embedded_page(), "/index.html");
    PageAsset damaged { "/x.js", garbage, 10, "text/javascript" };
    // Sound data with a size one too large: decompress must compare the length it gets, not only
    // notice a broken stream.
    PageAsset wrong_size { index->path, index->compressed, index->size + 1, index->content_type };
    for (auto& asset : { damaged, wrong_size }) {
        auto text = decompress(asset);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "The page file " + std::string(asset.path) + " is damaged.");
    }
}

TEST(Navigation, StaysOnlyOnThePagesOwnOrigin)
{
    struct Row {
        const char* uri;
        bool allowed;
    };
    for (auto [uri, allowed] : {
             Row { "app://main/index.html", true },
             Row { "app://main/", true },
             Row { "app://main", true },
             Row { "app://main.example.com/", false },
             Row { "app://mainly/", false },
             Row { "app://main@example.com/", false },
             Row { "app://other/index.html", false },
             Row { "https://example.com/", false },
             Row { "file:///etc/passwd", false },
             Row { "about:blank", false },
         })
        EXPECT_EQ(is_own_page(uri), allowed) << uri;
}

TEST(BrandMark, ShortTallestMiddleBarsOnGreen)
{
    // 32 by 32 pixels of 4 bytes each; the indexing below relies on it.
    static_assert(window_icon.size() == 4096);
    auto pixel = [](int x, int y) {
        // Rows run from the top, so pixel(3, 16) starts at byte (16 * 32 + 3) * 4 = 2060.
        auto* p = &window_icon[(y * 32 + x) * 4];
        // The first byte becomes the highest, so 21 b8 88 ff reads as 0x21b888ff. It is made
        // unsigned before the shift because 0xff moved up by 24 does not fit a signed int.
        return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    constexpr std::uint32_t green = 0x21b888ff, white = 0xffffffff;
    // Only the alpha byte is compared, as the colour of a transparent pixel does not matter.
    EXPECT_EQ(pixel(0, 0) & 0xff, 0u) << "corners are transparent";
    EXPECT_EQ(pixel(31, 31) & 0xff, 0u);
    EXPECT_EQ(pixel(3, 16), green);
    // Columns through the left, middle and right bar, rows from high to low.
    struct Row {
        int y;
        std::uint32_t left, middle, right;
    };
    // Going down, the middle bar turns white first, at row 10, the right one by 14 and the left
    // one by 20, which gives their heights. Rows 5 and 28 lie above and below all three.
    for (auto [y, left, middle, right] : {
             Row { 5, green, green, green },
             Row { 10, green, white, green },
             Row { 14, green, white, white },
             Row { 20, white, white, white },
             Row { 28, green, green, green },
         }) {
        EXPECT_EQ(pixel(8, y), left) << "row " << y;
        EXPECT_EQ(pixel(15, y), middle) << "row " << y;
        EXPECT_EQ(pixel(23, y), right) << "row " << y;
    }
}

TEST(DialogRequest, ReadsTheOpenDialogOptions)
{
    auto files = read_dialog_request(
        { { "multiple", true }, { "filters", { { { "name", "Audio and video" }, { "extensions", { "mp4", "m4a" } } } } } });
    ASSERT_TRUE(files) << files.error();
    EXPECT_FALSE(files->directory);
    EXPECT_TRUE(files->multiple);
    ASSERT_EQ(files->filters.size(), 1u);
    EXPECT_EQ(files->filters[0].name, "Audio and video");
    EXPECT_EQ(files->filters[0].extensions, (std::vector<std::string> { "mp4", "m4a" }));

    // A null option counts as not given, so multiple is false here and not an error.
    auto folder = read_dialog_request({ { "directory", true }, { "multiple", nullptr } });
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->directory);
    EXPECT_FALSE(folder->multiple);
}

TEST(DialogRequest, RefusesOptionsThatCouldWidenOrBreakIt)
{
    struct Row {
        nlohmann::json options;
        const char* error;
    };
    // Wraps the extensions in an otherwise valid filter, so that they alone can be the reason for
    // a refusal.
    auto filter = [](nlohmann::json extensions) {
        return nlohmann::json { { "filters", { { { "name", "x" }, { "extensions", extensions } } } } };
    };
    // Extensions end up in a glob pattern, where a star or a bracket would match more than one
    // ending. One bad extension refuses the whole request, even beside a good mp4.
    for (auto& [options, error] : {
             Row { "files", "The dialog options must be an object." },
             Row { { { "multiple", "yes" } }, "The dialog option multiple must be true or false." },
             Row { { { "directory", 1 } }, "The dialog option directory must be true or false." },
             Row { { { "filters", "mp4" } }, "The dialog filters must be a list." },
             Row { { { "filters", { { { "extensions", { "mp4" } } } } } },
                   "Each dialog filter needs a name and a list of extensions." },
             Row { filter({ "*" }), "Dialog filter extensions may hold only letters and digits." },
             Row { filter({ "mp4", "[mM]*" }), "Dialog filter extensions may hold only letters and digits." },
             Row { filter({ "" }), "Dialog filter extensions may hold only letters and digits." },
             Row { filter({ 4 }), "Dialog filter extensions may hold only letters and digits." },
         }) {
        auto read = read_dialog_request(options);
        ASSERT_FALSE(read) << options;
        EXPECT_EQ(read.error(), error) << options;
    }
}

TEST(DialogFilter, MatchesTheExtensionsInAnyLetterCase)
{
    auto* filter = gtk_file_filter_new();
    // A new filter starts with a floating reference; sinking it makes it ours, and the unref at
    // the end releases it.
    g_object_ref_sink(filter);
    for (auto extension : { "mp4", "mov", "mkv", "webm", "avi", "m4v", "mp3", "wav", "flac", "m4a", "aac", "ogg" })
        gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    struct Row {
        const char* name;
        bool shown;
    };
    // The pattern must cover the whole name: mp4 has no dot before it, and the last two rows go on
    // after the extension.
    for (auto [name, shown] : {
             Row { "clip.mp4", true },
             Row { "CLIP.MP4", true },
             Row { "IMG_0001.MOV", true },
             Row { "song.Flac", true },
             Row { "voice.M4A", true },
             Row { "notes.txt", false },
             Row { "mp4", false },
             Row { "clip.mp4.part", false },
             Row { "clip.mp44", false },
         }) {
        GtkFileFilterInfo info {};
        // Tells GTK which fields of the struct are filled in.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << name;
    }
    g_object_unref(filter);
    EXPECT_EQ(any_case_pattern("m4a"), "*.[mM]4[aA]");
}

// Only a regular file is shown in its folder: a path of anything else could make the
// desktop open or run that thing.
TEST(ShownFile, IsAnAbsolutePathToARegularFile)
{
    test::TempDir dir;
    test::write_file(dir / "clip #1.mp4", "");
    fs::create_directory(dir / "folder");
    // A link is judged by what it leads to, but the address keeps the link's own name: link.mp4 is
    // accepted as itself, while folder-link is refused like its folder.
    fs::create_symlink(dir / "clip #1.mp4", dir / "link.mp4");
    fs::create_symlink(dir / "folder", dir / "folder-link");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The space becomes %20 and the # becomes %23. The folder's path is put in unchanged, so it
    // must hold no character that needs escaping.
    auto uri = "file://" + dir.path().string() + "/clip%20%231.mp4";
    auto relative = "The file to show must be given by its absolute path.";
    auto not_a_file = "The file to show does not exist or is not a regular file.";
    struct Row {
        std::string path;
        Result<std::string> expected;
    };
    for (auto& [path, expected] : std::vector<Row> {
             { (dir / "clip #1.mp4").string(), uri },
             { (dir / "link.mp4").string(), "file://" + dir.path().string() + "/link.mp4" },
             { "clip #1.mp4", failure(relative) },
             { "", failure(relative) },
             { (dir / "missing.mp4").string(), failure(not_a_file) },
             { (dir / "folder").string(), failure(not_a_file) },
             { (dir / "folder-link").string(), failure(not_a_file) },
             { (dir / "pipe").string(), failure(not_a_file) },
             { "/dev/null", failure(not_a_file) },
         })
        EXPECT_EQ(shown_file_uri(path), expected) << path;
}

TEST(MainThread, PostedWorkRunsOnTheMainThreadInOrder)
{
    // Must come before the worker starts, so that its posts are seen as coming from another
    // thread.
    MainThreadClaim claim;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        // The number is captured by value because the loop moves on before the work runs. The
        // vectors need no lock, as the posted work touches them on this thread only.
        for (int i = 0; i < 50; ++i)
            post([&, i] {
                ran.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });
    // After the join all 50 pieces are posted, yet nothing has run the main loop, so the list must
    // still be empty.
    worker.join();
    EXPECT_TRUE(ran.empty()) << "posted work ran on the worker";
    // FALSE keeps the iteration from blocking: if a piece were lost, the loop would end and the
    // count below would fail instead of the test hanging.
    while (ran.size() < 50 && g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(ran[i], i);
    EXPECT_TRUE(std::ranges::all_of(threads, [](auto id) { return id == std::this_thread::get_id(); }));

    bool direct = false;
    post([&] { direct = true; });
    EXPECT_TRUE(direct) << "work posted on the main thread runs at once";
}

TEST(MainThreadDeathTest, WebKitUseFromAnotherThreadStopsTheProgram)
{
    // This style runs the test program afresh for the death test instead of only forking, which
    // suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The claim is made inside the statement, so it happens in the child process that is meant to
    // die. The last argument must match what that process writes to its error output.
    EXPECT_DEATH(
        {
            MainThreadClaim claim;
            std::thread([] { require_main_thread(); }).join();
        },
        "outside the main thread");
}

} // namespace
} // namespace brindlecast
