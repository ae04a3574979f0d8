// collect_media through the bridge tool: what a dropped or chosen folder turns into.

#include "media_files.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct NameOrder {
    const char* name;
    std::string first, second;
};

class NaturalOrder : public testing::TestWithParam<NameOrder> { };

TEST_P(NaturalOrder, PutsTheFirstNameBeforeTheSecond)
{
    auto [name, first, second] = GetParam();
    // Both directions are checked because a tie would return false twice. Names that differ only
    // in case or leading zeros must still have one fixed order.
    EXPECT_TRUE(natural_less(first, second));
    EXPECT_FALSE(natural_less(second, first));
}

// Digit runs compare as numbers, so 2 comes before 10 although the byte '1' is below '2'. Where
// that leaves a tie, bytes decide: 'T' is below 't', and in "b 01" against "b 1" both values are 1
// and '0' is below '1'. The long numbers do not fit a 64-bit integer, so they cannot be compared
// by converting them to one. "\xC3\xA9" begins with a byte above all of ASCII.
INSTANTIATE_TEST_SUITE_P(Names, NaturalOrder,
    testing::Values(NameOrder { "digits_by_value", "clip-2", "clip-10" },
                    NameOrder { "letters_ignore_case", "Clip-1", "clip-2" },
                    NameOrder { "case_ties_byte_wise", "Take", "take" },
                    NameOrder { "leading_zeros_tie_byte_wise", "b 01", "b 1" },
                    NameOrder { "shorter_first", "a", "a1" },
                    NameOrder { "numbers_longer_than_any_integer", "f99999999999999999999", "f100000000000000000000" },
                    NameOrder { "digits_before_letters", "9", "a" },
                    NameOrder { "utf8_after_ascii", "zz", "\xC3\xA9" }),
    RowName());

class CollectMedia : public testing::Test {
protected:
    // One collect_media call through a fresh bridge tool, started in `cwd`.
    Json collect(const Json& paths, const fs::path& program = bridge_path())
    {
        // The folder must be changed before the session starts, because a child process takes over
        // the working directory of its parent. Relative paths in the tests are resolved from
        // there.
        ScopedCurrentDirectory cwd(dir.path());
        BridgeSession bridge(program);
        return bridge.call(1, "collect_media", { { "paths", paths } });
    }

    // Each file with the folder it is filed under.
    Json found(std::vector<std::pair<fs::path, std::string>> files, int skipped)
    {
        // Starting from Json::array() keeps an empty list as [] and not null. The two arrays run
        // in parallel: entry i of `folders` belongs to entry i of `names`.
        Json names = Json::array(), folders = Json::array();
        for (auto& [file, folder] : files) {
            names.push_back(file.string());
            folders.push_back(folder);
        }
        // The tests compare the whole reply, so a wrong id, count or order fails as well as a
        // wrong path.
        return { { "id", 1 }, { "ok", { { "files", names }, { "skipped", skipped }, { "relativeFolders", folders } } } };
    }

    void touch(const fs::path& path)
    {
        // Parent folders are made on the way, so a name such as "sub/a.wav" is enough. The files
        // stay empty, which shows that they are picked by name and not by content.
        fs::create_directories(path.parent_path());
        write_file(path, "");
    }

    TempDir dir;
};

TEST_F(CollectMedia, FilesFirstThenSubFoldersInNaturalOrderWithoutHiddenOrLinkedFolders)
{
    auto shoot = dir / "shoot";
    // The names are created out of order, so the order in the reply has to come from sorting.
    for (auto name : { "clip-10.MP4", "clip-2.mp4", "Clip-1.mov", "notes.txt", "track.Flac", ".hidden.mp4",
                       ".cache/x.mp4", "sub/a.wav", "Sub2/deep/z.ogg", "sub/.private/y.mp4", "noext" })
        touch(shoot / name);
    touch(dir / "given.txt");
    fs::create_directory_symlink("..", shoot / "loop.mp4");             // a folder link: never entered
    fs::create_directory_symlink(dir.path(), shoot / "sub" / "up");     // a loop back to the top
    fs::create_symlink(dir / "given.txt", shoot / "linked.m4a");        // a link to a file: kept
    fs::create_symlink(dir / "nowhere.mp4", shoot / "broken.mp4");      // names nothing: passed over

    // The last two paths name files already found in `shoot`, one of them spelled with "//" and
    // "/./", and add nothing. "given.txt" is kept because it was given by name, while "notes.txt"
    // inside the folder is left out.
    auto reply = collect(Json { shoot.string(), "given.txt", "./missing.mp4", (shoot / "clip-2.mp4").string(),
                                dir.path().string() + "//shoot/./sub/a.wav" });
    // The one skipped entry is "./missing.mp4". Hidden names, other file types and the broken link
    // inside the folder are passed over without being counted.
    EXPECT_EQ(reply, found({ { shoot / "Clip-1.mov", "shoot" }, { shoot / "clip-2.mp4", "shoot" },
                             { shoot / "clip-10.MP4", "shoot" }, { shoot / "linked.m4a", "shoot" },
                             { shoot / "track.Flac", "shoot" }, { shoot / "sub" / "a.wav", "shoot/sub" },
                             { shoot / "Sub2" / "deep" / "z.ogg", "shoot/Sub2/deep" }, { dir / "given.txt", "" } },
                           1))
        << reply.dump(1);
}

TEST_F(CollectMedia, TakesTheRarerAudioAndVideoExtensionsInAnyCase)
{
    // The last four names must be left out: the final extension has to match in full, so ".tsx",
    // ".3g2", ".part" and ".mpegx" do not pass for ".ts", ".3gp", ".flv" or ".mpeg".
    for (auto name : { "a.opus", "b.OGA", "c.mka", "d.wma", "e.Wmv", "f.aif", "g.AIFF", "h.mpg", "i.mpeg", "j.ts",
                       "k.m2ts", "l.MTS", "m.3gp", "n.flv", "page.tsx", "o.3g2", "p.flv.part", "q.mpegx" })
        touch(dir / "more" / name);
    auto more = dir / "more";
    // Braces around a single text make a one-element array; parentheses would make a plain string,
    // which the command refuses.
    auto reply = collect(Json { more.string() });
    std::vector<std::pair<fs::path, std::string>> expected;
    for (auto name : { "a.opus", "b.OGA", "c.mka", "d.wma", "e.Wmv", "f.aif", "g.AIFF", "h.mpg", "i.mpeg", "j.ts",
                       "k.m2ts", "l.MTS", "m.3gp", "n.flv" })
        expected.emplace_back(more / name, "more");
    EXPECT_EQ(reply, found(expected, 0)) << reply.dump(1);
}

TEST_F(CollectMedia, EachGivenFolderFilesItsTreeUnderItsOwnName)
{
    for (auto name : { "Music/Album/01 Intro.mp3", "Music/Album/CD 2/01 Intro.mp3", "Music/Other/01 Intro.mp3",
                       "Music/Other/a/b/c.flac", "Music/Loose/x.wav" })
        touch(dir / name);
    // A folder link that is given by name is entered, unlike one met while walking through a
    // folder.
    fs::create_directory_symlink(dir / "Music" / "Other", dir / "Favourites");

    // A path ending in ".." files its tree under the real folder's name, never under "..";
    // a linked folder under the name it was given by.
    auto reply = collect(Json { "Music/Album/CD 2/..", "Favourites/", "Music/Loose/x.wav" });
    // The path keeps its ".." because the reply lists files under the path as it was given. Only
    // the folder label uses the real name, "Album".
    auto album = dir / "Music" / "Album" / "CD 2" / "..";
    // The trailing slash of "Favourites/" leaves no trace in the paths or labels, and a file given
    // directly has the empty label.
    EXPECT_EQ(reply, found({ { album / "01 Intro.mp3", "Album" },
                             { album / "CD 2" / "01 Intro.mp3", "Album/CD 2" },
                             { dir / "Favourites" / "01 Intro.mp3", "Favourites" },
                             { dir / "Favourites" / "a" / "b" / "c.flac", "Favourites/a/b" },
                             { dir / "Music" / "Loose" / "x.wav", "" } },
                           0))
        << reply.dump(1);
}

TEST_F(CollectMedia, OddNamesArriveWholeAndNamesThatAreNotUtf8AreCountedOnce)
{
    for (auto name : { "with space.mp4", "new\nline.wav", "caf\xC3\xA9 \xE2\x9C\x93.mkv", "quote\"back\\slash.mp3",
                       "bad\xFF.mp3", "folder\xFE/a.mp4", "folder\xFE/b.mp4", "-dash.aac" })
        touch(dir / "odd" / name);
    auto reply = collect(Json { "odd" });
    // The two skipped entries are "bad\xFF.mp3" and the folder "folder\xFE", which counts once
    // although it holds two files. JSON text has to be UTF-8, so such names cannot be sent as they
    // are.
    EXPECT_EQ(reply, found({ { dir / "odd" / "-dash.aac", "odd" }, { dir / "odd" / "caf\xC3\xA9 \xE2\x9C\x93.mkv", "odd" },
                             { dir / "odd" / "new\nline.wav", "odd" }, { dir / "odd" / "quote\"back\\slash.mp3", "odd" },
                             { dir / "odd" / "with space.mp4", "odd" } },
                           2))
        << reply.dump(1);
}

TEST_F(CollectMedia, AnUnreadableSubFolderIsCountedAndTheRestListed)
{
    touch(dir / "top" / "a.mp4");
    touch(dir / "top" / "locked" / "secret.mp4");
    touch(dir / "top" / "open" / "b.mp4");
    fs::permissions(dir / "top" / "locked", fs::perms::none);
    // Root reads any folder; the tool runs without that power here, as an ordinary user would.
    fs::path program = bridge_path();
    if (geteuid() == 0) {
        // This tries the same kind of drop on the command `true` first. Where it fails, the locked
        // folder would still be readable and the test could not show anything.
        if (std::system("setpriv --bounding-set -dac_override,-dac_read_search true") != 0)
            GTEST_SKIP() << "running as root, and setpriv cannot drop the power to read any folder";
        // `exec` replaces the shell with setpriv and then the bridge tool, so the session talks to
        // the process it started.
        program = write_script(dir / "bridge-without-override",
            "exec setpriv --inh-caps -dac_override,-dac_read_search --bounding-set -dac_override,-dac_read_search '"
                + bridge_path().string() + "'");
    }
    auto reply = collect(Json { "top" }, program);
    // The permissions come back before the check, so the scratch folder can be deleted whatever
    // the result is.
    fs::permissions(dir / "top" / "locked", fs::perms::owner_all);
    // The locked folder counts as one skipped entry; its content cannot be seen and so is not
    // counted.
    EXPECT_EQ(reply, found({ { dir / "top" / "a.mp4", "top" }, { dir / "top" / "open" / "b.mp4", "top/open" } }, 1))
        << reply.dump(1);
}

TEST_F(CollectMedia, TenThousandFilesAtMost)
{
    for (int i = 0; i < 10000; ++i)
        touch(dir / "many" / ("f" + std::to_string(i) + ".mp3"));
    // "many/f0.mp3" is already in the folder. Counted twice it would make 10001, so success shows
    // that duplicates are removed before the limit applies.
    auto all = collect(Json { "many", "many/f0.mp3" });
    // The check must stop the test here, as the lines below read from "ok". The message is cut to
    // 300 characters because a full reply lists thousands of paths.
    ASSERT_TRUE(all.contains("ok")) << all.dump().substr(0, 300);
    EXPECT_EQ(all["ok"]["files"].size(), 10000u);
    EXPECT_EQ(all["ok"]["files"][9999], (dir / "many" / "f9999.mp3").string());

    touch(dir / "one-more.wav");
    // One file above the limit makes the whole call fail; the list is not cut to the first 10000.
    EXPECT_EQ(collect(Json { "many", "one-more.wav" }),
              (Json { { "id", 1 }, { "err", "More than 10000 media files were found." } }));
}

TEST_F(CollectMedia, ArgumentsMustBeANonEmptyListOfTexts)
{
    ScopedCurrentDirectory cwd(dir.path());
    // All four calls go through one session, so a refused call must leave the bridge able to
    // answer the next.
    BridgeSession bridge;
    std::string head = "invalid args `paths` for command `collect_media`: ";
    EXPECT_EQ(bridge.call(1, "collect_media")["err"], head + "command collect_media missing required key paths");
    EXPECT_EQ(bridge.call(2, "collect_media", { { "paths", "a.mp4" } })["err"],
              head + "invalid type: string \"a.mp4\", expected a non-empty sequence of strings");
    EXPECT_EQ(bridge.call(3, "collect_media", { { "paths", Json::array() } })["err"],
              head + "invalid value: sequence, expected a non-empty sequence of strings");
    // Each element is checked too: a valid first entry does not let the number after it through.
    EXPECT_EQ(bridge.call(4, "collect_media", { { "paths", { "a.mp4", 5 } } })["err"],
              head + "invalid type: integer `5`, expected a string");
}

} // namespace
} // namespace brindlecast::test
