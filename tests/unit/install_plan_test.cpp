/*
 * Checks the path rules and step choices behind installing an update. An executable's path yields
 * the installed layout, archive entries are mapped to targets within it, and those targets are
 * staged under hidden names beside what they replace. What exists on disk, passed in here as
 * flags, then decides the next step, so an interrupted replacement can go on. A journal records
 * the version and items as text, and reading it back applies the same limits on targets.
 */
#include "update/install_plan.h"

#include <gtest/gtest.h>

namespace voxhaven::update {
namespace {

namespace fs = std::filesystem;

// The path must be absolute and end in bin/ plus the program's name. The prefix is what stands
// before bin, and the resources folder is built from it: /opt/qv gives
// /opt/qv/share/quellora-voxhaven.
TEST(InstallPlan, OnlyAnInstalledExecutableHasALayout) {
  EXPECT_EQ(layout_of_executable("/home/ana/.local/bin/quellora-voxhaven")->prefix,
            "/home/ana/.local");
  EXPECT_EQ(layout_of_executable("/opt/qv/bin/quellora-voxhaven")->resources(),
            "/opt/qv/share/quellora-voxhaven");
  EXPECT_FALSE(layout_of_executable("/work/build/main/src/quellora-voxhaven"));
  EXPECT_FALSE(layout_of_executable("/opt/qv/bin/other-program"));
  EXPECT_FALSE(layout_of_executable("bin/quellora-voxhaven"));
}

TEST(InstallPlan, ArchiveEntriesGoOnlyIntoTheProgramsOwnItems) {
  struct Case {
    const char* name;
    bool directory;
    const char* target;  // "" for a container, nullptr when refused
  };
  // There are three outcomes: a target path, success without a path for a folder that merely
  // contains the program's items, and a refusal. One leading "./" is dropped, but dot, dot-dot and
  // empty parts further in are refused, as are control characters such as a newline. Names are
  // matched by whole parts, so share/quellora-voxhavenX is not taken for the program's folder. The
  // entry's kind counts too: a folder named like the executable is refused.
  for (auto [name, directory, target] : {
           Case{"./", true, ""},
           Case{"bin/", true, ""},
           Case{"./bin/quellora-voxhaven", false, "bin/quellora-voxhaven"},
           Case{"share/quellora-voxhaven/", true, ""},
           Case{"share/quellora-voxhaven/version", false, "share/quellora-voxhaven/version"},
           Case{"share/quellora-voxhaven/setup/", true, "share/quellora-voxhaven/setup"},
           Case{"share/icons/hicolor/128x128/apps/", true, ""},
           Case{"share/icons/hicolor/128x128/apps/quellora-voxhaven.png", false,
                "share/icons/hicolor/128x128/apps/quellora-voxhaven.png"},
           Case{"share/applications/quellora-voxhaven.desktop", false,
                "share/applications/quellora-voxhaven.desktop"},
           Case{"bin/quellora-voxhaven", true, nullptr},  // a folder where the program goes
           Case{"share/quellora-voxhaven", false, nullptr},
           Case{"bin/sh", false, nullptr},
           Case{"etc/passwd", false, nullptr},
           Case{"/usr/bin/quellora-voxhaven", false, nullptr},
           Case{"share/quellora-voxhaven/../../../.bashrc", false, nullptr},
           Case{"share/quellora-voxhaven/./x", false, nullptr},
           Case{"share/quellora-voxhaven//x", false, nullptr},
           Case{"share/quellora-voxhaven/a\nb", false, nullptr},
           Case{"share/quellora-voxhavenX/x", false, nullptr},
           Case{"share/applications/other.desktop", false, nullptr},
           Case{"../share/quellora-voxhaven/x", false, nullptr},
       }) {
    auto got = archive_entry_target(name, directory);
    if (!target) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), "The update archive holds an unexpected entry: " + std::string(name));
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error();
      // A container yields an empty optional, which value_or turns into an empty path to match the
      // "" in the table.
      EXPECT_EQ(got->value_or(fs::path()), fs::path(target)) << name;
    }
  }
}

TEST(InstallPlan, ItemsAreStagedBesideWhatTheyReplace) {
  struct Case {
    const char* target;
    const char* staged;
  };
  // The replaced item itself gets the hidden ".new" name, and whatever lies below it keeps its
  // path. So share/quellora-voxhaven/setup/a.exe changes in its second part only. Staying in the
  // same parent folder lets a plain rename put the item in place.
  for (auto [target, staged] : {
           Case{"bin/quellora-voxhaven", "bin/.quellora-voxhaven.new"},
           Case{"share/quellora-voxhaven/version", "share/.quellora-voxhaven.new/version"},
           Case{"share/quellora-voxhaven/setup/a.exe", "share/.quellora-voxhaven.new/setup/a.exe"},
           Case{"share/applications/quellora-voxhaven.desktop",
                "share/applications/.quellora-voxhaven.desktop.new"},
       })
    EXPECT_EQ(staged_path(target), fs::path(staged)) << target;
  // The resource folder is first in the list, and its old copy is set aside in the same parent
  // under ".old".
  EXPECT_EQ(replacements().front().aside(), fs::path("share/.quellora-voxhaven.old"));
  // The executable moves last: until then the old one runs and finishes the rest.
  EXPECT_EQ(replacements().back().target, fs::path("bin/quellora-voxhaven"));
}

TEST(InstallPlan, EachReplacementFinishesFromWhereverItStopped) {
  const Replacement folder{fs::path(kResourceFolder), true};
  const Replacement file{fs::path("bin/quellora-voxhaven"), false};
  struct Case {
    const Replacement* item;
    bool staged, target, aside;
    Step step;
  };
  // A folder cannot be renamed over a non-empty one, so it takes two moves. Staged and target
  // present gives MoveTargetAside; then staged and aside present gives MoveStagedIn; then target
  // present with nothing staged is Done, even if the old copy remains. With all three present, the
  // aside name is taken and must be cleared first. With neither staged nor target there is nothing
  // to move in, so the state is Broken.
  for (auto [item, staged, target, aside, step] : {
           Case{&folder, true, true, false, Step::MoveTargetAside},
           Case{&folder, true, true, true, Step::RemoveAside},
           Case{&folder, true, false, true, Step::MoveStagedIn},
           Case{&folder, false, true, true, Step::Done},
           Case{&folder, false, true, false, Step::Done},
           Case{&folder, false, false, true, Step::Broken},
           Case{&file, true, true, false, Step::MoveStagedIn},  // one rename over the old file
           Case{&file, true, false, false, Step::MoveStagedIn},
           Case{&file, false, true, false, Step::Done},
           Case{&file, false, false, false, Step::Broken},
       })
    EXPECT_EQ(next_step(*item, staged, target, aside), step)
        << item->target << " staged " << staged << " target " << target << " aside " << aside;
}

TEST(InstallPlan, TheJournalNamesOnlyTheProgramsItems) {
  const Journal journal{"0.1.4", {replacements()[0], replacements()[3]}};
  auto back = parse_journal(journal_text(journal));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "0.1.4");
  EXPECT_EQ(back->items, journal.items);
  // A target outside the program's items, a folder flag that contradicts the item or is not a
  // boolean, missing items, and cut-off or empty text all give the same error. One bad item is
  // enough to reject the journal.
  for (const char* text :
       {R"({"version":"0.1.4","items":[{"target":"/etc/passwd","folder":false}]})",
        R"({"version":"0.1.4","items":[{"target":"bin/quellora-voxhaven","folder":true}]})",
        R"({"version":"0.1.4","items":[{"target":"bin/quellora-voxhaven","folder":1}]})",
        R"({"version":"0.1.4"})", "{", ""})
    EXPECT_EQ(parse_journal(text).error(), "The update journal cannot be read") << text;
}

}  // namespace
}  // namespace voxhaven::update
