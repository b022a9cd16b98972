/*
 * Checks what FileContents::read returns or throws for files, folders, devices, pipes and missing
 * paths, under a byte limit and an optional restriction to regular files. The first test walks a
 * table of cases, and the second feeds a pipe from another thread. Both create their files in a
 * TemporaryHome.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "platform/foundation/FileContents.h"
#include "tests/support/TemporaryHome.h"

using Cause = FileContents::Error::Cause;

TEST(FileContents, ReadsWhatItCanAndNamesTheFileAndTheReasonOtherwise) {
    TemporaryHome home;
    const auto folder = home.root() / "folder";
    std::filesystem::create_directory(folder);
    const auto file = home.root() / "file.txt";
    std::ofstream(file) << "0123456789";
    const auto pipe = home.root() / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A value in contents means that read must return it; nothing means that it must throw an
    // Error with the cause, code and reason that follow. The defaults let the successful rows end
    // after contents.
    struct Case {
        const char* name;
        std::filesystem::path path;
        FileContents::Options options;
        std::optional<std::string> contents;  // nothing: refused as follows
        Cause cause = Cause::failed;
        std::errc code = {};
        std::string reason = {};
    };
    // The limit is inclusive: the file holds 10 bytes, so a limit of 10 reads it and 9 refuses it.
    // The reason gives the limit in a readable unit, 2 << 20 bytes being 2 MiB.
    const std::vector<Case> cases{
        {"a file", file, {.limit = 100}, "0123456789"},
        {"a file at the limit", file, {.limit = 10}, "0123456789"},
        {"a file past the limit", file, {.limit = 9}, std::nullopt, Cause::tooLarge, std::errc::file_too_large,
         "it is larger than 9 bytes"},
        {"a file, regular files only", file, {.limit = 100, .regularFileOnly = true}, "0123456789"},
        {"missing", home.root() / "none", {.limit = 100}, std::nullopt, Cause::missing,
         std::errc::no_such_file_or_directory, "no such file or directory"},
        {"a folder", folder, {.limit = 100}, std::nullopt, Cause::folder, std::errc::is_a_directory,
         "it is a folder"},
        {"a folder, regular files only", folder, {.limit = 100, .regularFileOnly = true}, std::nullopt,
         Cause::folder, std::errc::is_a_directory, "it is a folder"},
        {"a path through a file", file / "inside", {.limit = 100}, std::nullopt, Cause::failed,
         std::errc::not_a_directory, "not a directory"},
        // A device tells no size: the limit is kept while reading.
        {"an endless device", "/dev/zero", {.limit = 2 << 20}, std::nullopt, Cause::tooLarge,
         std::errc::file_too_large, "it is larger than 2 MiB"},
        {"a device, regular files only", "/dev/null", {.limit = 100, .regularFileOnly = true}, std::nullopt,
         Cause::notAFile, std::errc::invalid_argument, "it is not a file"},
        // Nobody writes to the pipe: it is refused without waiting for a writer.
        {"a pipe, regular files only", pipe, {.limit = 100, .regularFileOnly = true}, std::nullopt,
         Cause::notAFile, std::errc::invalid_argument, "it is not a file"},
    };
    for (const auto& c : cases) {
        try {
            const auto contents = FileContents::read(c.path, c.options);
            // Also catches a refusal that did not happen, since a string never equals an empty
            // optional.
            EXPECT_EQ(contents, c.contents) << c.name;
        } catch (const FileContents::Error& e) {
            // Ends the test here, because a row that expected contents has no cause, code or
            // reason to compare.
            ASSERT_FALSE(c.contents) << c.name << ": " << e.what();
            EXPECT_EQ(e.cause(), c.cause) << c.name;
            // Equal error codes need the same category as well as the same value, so the error
            // must carry a code of the generic category.
            EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.name;
            EXPECT_EQ(e.reason(), c.reason) << c.name;
            EXPECT_EQ(std::string(e.what()), "cannot read " + c.path.string() + ": " + c.reason) << c.name;
        }
    }
}

// A world given as `--world <(generate-world)` arrives through a pipe.
TEST(FileContents, ReadsAPipeToItsEnd) {
    TemporaryHome home;
    const auto pipe = home.root() / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Needs its own thread: each end of a pipe waits for the other to open, so opening both in
    // turn on one thread would hang.
    std::thread writer([&] {
        // Opening for writing waits for the reader below.
        std::ofstream(pipe) << "{\"devices\": []}";
    });
    std::string contents;
    // Keeps an exception from leaving the test while the writer is still joinable, as destroying
    // such a thread terminates the program.
    EXPECT_NO_THROW(contents = FileContents::read(pipe, 100));
    writer.join();
    EXPECT_EQ(contents, "{\"devices\": []}");
}
