#pragma once
// The stream guardian: a small process of the program's own executable that
// puts the streams the program moved into its taps back where they played
// when the program ends without doing so itself. Killed, nothing of the
// program runs, its taps' sinks go with it, and WirePlumber (0.4 restores a
// target only when a stream is created) sends each stream whose target went
// to the default output instead of where the person had it.
//
// The program's side is this object, one per connection to PipeWire. When
// it first moves a stream it starts `<executable> kArgument` with one end of
// a socket as the guardian's standard input, and writes one line per record
// to it: a stream moved into a tap (its object.serial, which PipeWire never
// gives another object, unlike its id; the tap's sink; the target.object it
// had before, or none), a stream put back, and "done" on a clean close. The
// guardian blocks on its input and does nothing else; when the input ends
// without "done", it connects to the same PipeWire (it has the program's
// environment), puts back each stream still recorded whose entry still names
// the program's tap (a target someone chose since stays theirs), logs one
// line for each, and exits. Whatever it could not do the next start does
// (forgetEarlierTaps).
//
// Threads: the program's side is called with PipeWire's loop locked, one
// call at a time; it never waits for the guardian but in its destructor.
// The guardian's main() runs on the main thread of a process of its own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pipewire {

class StreamGuardian {
public:
    /// The argument that makes the executable a guardian. It is the
    /// program's own business: not an option, not in --help, and refused
    /// with one line when standard input is no socket or pipe.
    static constexpr const char* kArgument = "--guard-pipewire-streams";

    /// A target.object entry of the "default" metadata.
    struct Target {
        std::string type;
        std::string value;
        bool operator==(const Target&) const = default;
    };
    /// The records, one line each on the guardian's input.
    struct Moved {
        std::uint64_t serial = 0;
        std::string tap;   // the tap's sink, by node name
        std::string mark;  // its kTapMark, which tells it from a later run's sink of the same name
        std::optional<Target> before;
        std::string app;  // the name the person sees, for the log
        bool operator==(const Moved&) const = default;
    };
    struct Back {
        std::uint64_t serial = 0;
        std::string tap;
        bool operator==(const Back&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    /// A line that is no record: why, in a few words.
    struct Malformed {
        std::string why;
        bool operator==(const Malformed&) const = default;
    };
    using Record = std::variant<Moved, Back, Done, Malformed>;

    /// A record as one line, without its newline.
    static std::string lineOf(const Moved& record);
    static std::string lineOf(const Back& record);
    /// What a line (without its newline) says; lines come from outside the
    /// guardian, so anything else is Malformed.
    static Record parse(std::string_view line);

    /// The executable that answers kArgument: the program's own, set by its
    /// main() before the audio system starts. Without it no guardian starts
    /// (the audio system's tests that run it in their own process).
    static void setExecutable(std::filesystem::path executable);

    /// The guardian: `arguments` are those after kArgument. Returns the exit
    /// status.
    static int main(const std::vector<std::string>& arguments);

    StreamGuardian() = default;
    /// A clean close: says "done" and waits (a second at most) for the
    /// guardian to end.
    ~StreamGuardian();
    StreamGuardian(const StreamGuardian&) = delete;
    StreamGuardian& operator=(const StreamGuardian&) = delete;

    /// The stream `stream` (PipeWire's id) was moved into a tap; starts the
    /// guardian the first time.
    void moved(std::uint32_t stream, const Moved& record);
    /// The stream was put back from the tap (or left).
    void back(std::uint32_t stream, const std::string& tap);

private:
    bool start();
    void send(const std::string& line);

    int socket_ = -1;
    pid_t pid_ = -1;
    bool failed_ = false;
    // The serial of each stream recorded as moved, by its id and tap: a
    // stream that left has no serial to read any more.
    std::map<std::pair<std::uint32_t, std::string>, std::uint64_t> serials_;
};

}  // namespace pipewire
