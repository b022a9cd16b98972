/*
 * Chooses where recordings go and writes them through libsndfile. RecordingTarget::parse() splits
 * a path into folder and extension, and fileFor() makes a device's file name from them. A
 * Recording opens such a file, takes its format from the extension, and accepts frames up to a set
 * maximum.
 */
#include "platform/sim/Recording.h"

#include <sndfile.h>

#include <algorithm>

namespace sim {

namespace {

// The FLAC format holds at most eight channels.
constexpr unsigned kMaxFlacChannels = 8;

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
    // A folder that does not exist yet is accepted, and it is not created here.
    if (std::filesystem::exists(target.folder, error) && !std::filesystem::is_directory(target.folder, error)) {
        throw RecordingError(target.folder.string() + " is not a folder");
    }
    return target;
}

std::filesystem::path RecordingTarget::fileFor(const std::string& name, unsigned channels) const {
    // A device's name may hold anything; a file name may not hold a slash or
    // be a dot name.
    std::string file = name;
    // "a/b" becomes "a_b", ".x" becomes "_.x", and an empty name becomes "_".
    std::replace(file.begin(), file.end(), '/', '_');
    if (file.empty() || file.front() == '.') file = std::string("_").append(file);
    // With more channels than FLAC can hold, the file becomes a WAV even if FLAC was asked for.
    const bool flac = extension == ".flac" && channels <= kMaxFlacChannels;
    return folder / (file + (flac ? ".flac" : ".wav"));
}

// Closes the file also when the constructor throws after opening it.
struct Recording::File {
    SNDFILE* handle = nullptr;
    ~File() {
        if (handle) sf_close(handle);
    }
};

Recording::Recording(const std::filesystem::path& path, unsigned channels, double sampleRate, std::uint64_t maxFrames)
    : path_(path), file_(std::make_unique<File>()), maxFrames_(maxFrames) {
    const bool flac = path.extension() == ".flac";
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(sampleRate);
    info.format = flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_24) : (SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw RecordingError(path.string() + " is a folder");
    file_->handle = sf_open(path.c_str(), SFM_WRITE, &info);
    // Without a handle, sf_strerror(nullptr) tells why the last open failed.
    if (!file_->handle) throw RecordingError(path.string() + ": " + sf_strerror(nullptr));
    if (flac) {
        // Samples beyond full scale would otherwise wrap around when converted to 24-bit integers.
        sf_command(file_->handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    } else {
        // Plain WAV until 4 GiB, RF64 past it.
        sf_command(file_->handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        // Keeps the header current after each write, so a recording cut short can still be read.
        sf_command(file_->handle, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }
}

// Defined here because the unique_ptr needs File to be complete.
Recording::~Recording() = default;

bool Recording::write(const float* interleaved, std::size_t frames) {
    // The min keeps the unsigned subtraction from wrapping. With a maximum of 10 and 7 written, a
    // block of 5 frames has 3 written and the rest dropped.
    const auto room = maxFrames_ - std::min(written_, maxFrames_);
    const auto count = std::min<std::uint64_t>(frames, room);
    if (count > 0) {
        const auto done = sf_writef_float(file_->handle, interleaved, static_cast<sf_count_t>(count));
        if (done != static_cast<sf_count_t>(count)) {
            throw RecordingError(path_.string() + ": " + sf_strerror(file_->handle));
        }
        written_ += count;
    }
    return !full();
}

}  // namespace sim
