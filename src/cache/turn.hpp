// The turn of the fills of one cache directory: one fill at a time, across
// threads, processes and machines, on every file system.
//
// Fills take turns on a lock file beside the directory (lock_path()), which
// exists only while a turn holds it. Its lines name the turn's holder (host
// name, boot id, pid namespace, pid, start time of the process) and how it
// holds the turn ("way=flock": an exclusive flock(2) on the file, which the
// kernel drops when its process ends; "way=made": having made the file,
// where the file system has no locks). A turn only ever holds a lock file it
// made: it writes its lines into a new file of its own beside it, takes the
// flock on that file where locks work, and links it into place (link(2)
// fails with EEXIST while another holds the turn), so a lock file never
// exists without the lines of the turn that holds it. Where the file system
// refuses hard links, the lock file is made in place (O_CREAT | O_EXCL),
// locked and described after; until then it has no lines, and a turn whose
// flock on it is granted counts it as left only once it has stayed so for
// TurnTiming::lineless_after. Its maker holds the turn only if its name
// still names it once described, and goes again otherwise; a maker never
// removes a name that no longer names its file.
//
// A turn that finds a lock file judges it: held by a flock it cannot take,
// or by a process of this machine that runs, it waits; left by a holder that
// has ended (its flock gone, though it held the turn that way; a process of
// this machine that no longer runs), it takes it over: one turn at a time,
// the one that made the take-over file beside it (".{name}.velta-take", made
// as a lock file is), removes it while its name still names the file judged,
// and then makes its own. A holder that nothing here can judge (another
// machine, another pid namespace, lines not all there) is waited for until
// the file is gone. So callers whose flock works and callers without locks
// honour each other on one directory. Every wait sleeps in short pauses that
// give the caller's lock up and check for interrupts; one that lasts says
// once what it waits for.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "cache/holds.hpp"
#include "utils/interrupt.hpp"

namespace vv::cache {

// The spans of a turn's waits.
struct TurnTiming {
    // How long a lock that answers ESTALE every time is tried again.
    std::chrono::milliseconds stale_bound{10'000};
    // How long a wait lasts before it says what it waits for.
    std::chrono::milliseconds warn_after{10'000};
    // How long a lock file without any lines, whose flock is free, is waited
    // for before it counts as left: one made in place has none until its
    // maker has locked it and written them.
    std::chrono::milliseconds lineless_after{2'000};
    // The longest sleep between two looks at a turn that another has (the
    // first is 5 ms, each next one twice the last); no longer than the
    // interval of the checks for interrupts.
    std::chrono::milliseconds longest_pause = utils::interrupt::kCheckInterval;
};

// The lock file of the directory at `dir`: ".{name}.velta-lock" in its
// parent, placed by the parent's real path (symbolic links and ".."
// resolved), so that every spelling of one directory has the one lock file.
// With `make`, the parent is made first, with its missing parents (throws
// the system's error text when it cannot be). 0 with `lock` set, or the errno
// of the failure. A name too long for one leaves its end out: two
// directories whose names begin alike then take turns with each other, which
// is harmless.
int lock_path(const std::filesystem::path& dir, bool make, std::string& lock);

// Removes the lock file at `path` when it is the one open at `fd` (in a
// child made by fork(), `fd` is /dev/null), then closes `fd`: the end of a
// turn that held it.
void end_turn(const std::string& path, int fd) noexcept;

// One turn, from take() to its end (end_turn() with what release() gives,
// or the destructor).
class Turn {
public:
    explicit Turn(std::string lock_path) : path_(std::move(lock_path)) {}
    ~Turn() { end_turn(path_, held_.release()); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits for the turn and takes it: 0, or the error of a lock file that
    // could not be opened or locked (nothing is held then, and nothing made
    // for it is left). A lock file that is not a regular file is refused
    // at once (ENXIO; EISDIR for a directory; ELOOP for a symbolic link).
    // A caller that cannot make the lock file (a read-only file system, a
    // directory it may not write, a full disk), or remove a left one
    // (another user's, in a folder with the sticky bit), may only read: it
    // waits for the fill under way, if any, and holds nothing (refused()
    // says why).
    int take(const utils::interrupt::Watch& interrupts, const TurnTiming& timing);

    // With the turn held, removes what makers of this machine that have
    // ended left in the lock file's folder: files they were making (killed
    // before they linked them into place) and take-over files, of every
    // directory there. It lists the folder, so a fill does it, not a look.
    void sweep(const TurnTiming& timing) const;

    // 0 when the turn is held for a fill; otherwise the error that kept the
    // caller from making the lock file, or from removing a left one, and the
    // caller may only read.
    int refused() const { return refused_; }
    // The file that refused() was the answer of: the lock file, or a left
    // lock or take-over file that the caller may not remove.
    const std::string& refused_at() const { return refused_at_; }

    // The lock file held, handed on to the end of a fill (end_turn()): its
    // path, and its descriptor or -1.
    const std::string& path() const { return path_; }
    int release() { return held_.release(); }

private:
    std::string path_;
    Hold held_;    // the lock file this turn made and holds
    Hold shared_;  // or, for a caller who may only read, the one it waited for
    int refused_ = 0;
    std::string refused_at_;
};

}  // namespace vv::cache
