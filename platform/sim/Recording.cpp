/*
 * Decides which file a device's sound goes to and writes it there up to a length cap. parse()
 * splits a path into folder and extension, and fileFor() and unusedFileFor() build a file name
 * from them. A Recording then picks its writer by the extension of the file it is given, so a
 * device with too many channels for FLAC, whose name ends in .wav, gets the WAV writer even under
 * a .flac target. write() passes blocks on and has the writer refresh its header at intervals.
 */
#include "platform/sim/Recording.h"

#include <algorithm>
#include <string>

#include "platform/sim/FlacWriter.h"
#include "platform/sim/WaveWriter.h"

namespace sim {

namespace {

constexpr unsigned kMaxFlacChannels = 8;
// How often, in seconds of sound, the header is brought up to date.
constexpr std::uint64_t kHeaderRefreshSeconds = 2;

}  // namespace

RecordingTarget RecordingTarget::parse(const std::filesystem::path& path) {
    if (path.empty()) throw RecordingError("the recording folder is empty");
    RecordingTarget target;
    const std::string last = path.filename().string();
    if (last.find('*') == std::string::npos) {
        target.folder = path;
    } else {
        if (last.front() != '*' || last.find('*', 1) != std::string::npos) {
            throw RecordingError(path.string() + ": a recording pattern is \"*.wav\" or \"*.flac\"");
        }
        target.extension = last.substr(1);
        if (target.extension != ".wav" && target.extension != ".flac") {
            throw RecordingError(path.string() + ": recordings are written as \"*.wav\" or \"*.flac\", not \"" +
                                 last + "\"");
        }
        target.folder = path.parent_path();
        if (target.folder.empty()) target.folder = ".";
    }
    std::error_code error;
    // A folder that does not exist yet passes; only something else standing at that path is
    // refused.
    if (std::filesystem::exists(target.folder, error) && !std::filesystem::is_directory(target.folder, error)) {
        throw RecordingError(target.folder.string() + " is not a folder");
    }
    return target;
}

std::filesystem::path RecordingTarget::fileFor(const std::string& name, unsigned channels) const {
    // A device's name may hold anything; a file name may not hold a slash or
    // be a dot name.
    std::string file = name;
    // Besides naming a subfolder, a leading slash would make the operator/ below drop the folder
    // altogether. "USB/DAC" becomes "USB_DAC", ".." becomes "_.." and an empty name "_".
    std::replace(file.begin(), file.end(), '/', '_');
    if (file.empty() || file.front() == '.') file = std::string("_").append(file);
    const bool flac = extension == ".flac" && channels <= kMaxFlacChannels;
    return folder / (file + (flac ? ".flac" : ".wav"));
}

std::filesystem::path RecordingTarget::unusedFileFor(const std::string& name, unsigned channels) const {
    const auto plain = fileFor(name, channels);
    const std::string ending = plain.extension().string();
    const std::string stem = plain.filename().string().substr(0, plain.filename().string().size() - ending.size());
    // "<stem>.ext" counts as the first; "<stem> (N).ext" as the N-th.
    unsigned long highest = 0;
    std::error_code error;
    // A folder that cannot be opened yields no entries, so the plain name is returned.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        if (file == plain.filename().string()) {
            highest = std::max(highest, 1UL);
            continue;
        }
        const std::string opening = stem + " (";
        const std::string closing = ")" + ending;
        if (file.size() <= opening.size() + closing.size() || !file.starts_with(opening) || !file.ends_with(closing)) {
            continue;
        }
        const std::string number = file.substr(opening.size(), file.size() - opening.size() - closing.size());
        // At most nine digits, so stoul cannot overflow. The length check above left at least one
        // character, so front() is valid.
        if (number.size() > 9 || number.front() == '0' ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        highest = std::max(highest, std::stoul(number));
    }
    if (highest == 0) return plain;
    // Gaps are not filled: with "DAC.wav" and "DAC (3).wav" there, the result is "DAC (4).wav".
    return folder / (stem + " (" + std::to_string(highest + 1) + ")" + ending);
}

Recording::Recording(const std::filesystem::path& path, unsigned channels, double sampleRate, std::uint64_t maxFrames)
    : path_(path),
      maxFrames_(maxFrames),
      refreshEvery_(static_cast<std::uint64_t>(sampleRate) * kHeaderRefreshSeconds) {
    const auto rate = static_cast<unsigned>(sampleRate);
    if (path.extension() == ".flac") {
        flac_ = std::make_unique<FlacWriter>(path, channels, rate);
    } else {
        wave_ = std::make_unique<WaveWriter>(path, channels, rate);
    }
}

// Defined here because the unique_ptr members need the complete writer types, which the header
// only declares.
Recording::~Recording() = default;

bool Recording::write(const float* interleaved, std::size_t frames) {
    // The min keeps the subtraction from wrapping below zero. With a cap of 1000 and 900 written,
    // a block of 512 gives its first 100 frames, the rest is dropped and the result is false.
    const auto room = maxFrames_ - std::min(written_, maxFrames_);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames, room));
    if (count > 0) {
        if (flac_) {
            flac_->write(interleaved, count);
        } else {
            wave_->write(interleaved, count);
        }
        written_ += count;
        sinceRefresh_ += count;
        // Not at every write: each refresh is a write of its own into the
        // file's start.
        if (sinceRefresh_ >= refreshEvery_) {
            sinceRefresh_ = 0;
            if (flac_) {
                flac_->refreshHeader();
            } else {
                wave_->refreshHeader();
            }
        }
    }
    return !full();
}

}  // namespace sim
