// The random vision transforms: flips with probability p and a crop at a
// random place. A seeded object draws from its own ChaCha12 generator, so the
// same seed and the same calls give the same result everywhere; an unseeded
// one draws from the calling thread's generator.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "transforms/vision_methods.hpp"
#include "utils/random.hpp"

namespace vv::transforms::vision {

namespace {

// The generator cell of one object; a call holds it from just before its
// first draw until its result is stored.
struct DrawCell {
    // Engaged once at construction when a seed is given; each seeded draw advances it, so the nth
    // draw depends on the draws made before it.
    std::optional<utils::random::ChaCha12> rng;  // empty: the thread generator
    // True while a CellHold on this cell is alive. A plain bool is enough because
    // ThreadBoundCell::cell() turns other threads away first.
    bool held = false;
};

// Scope guard over a cell's held flag. Both calls run Python code while holding it, and if that
// code calls the same object again, the second call fails instead of drawing in the middle of the
// first.
class CellHold {
public:
    explicit CellHold(DrawCell& cell) : cell_(cell) {
        // Throws before the flag is set. The destructor of a guard whose constructor threw does
        // not run, so the outer holder's flag stays true.
        if (cell_.held) throw Error(Exc::Internal, "already borrowed: BorrowMutError");
        cell_.held = true;
    }
    ~CellHold() { cell_.held = false; }
    CellHold(const CellHold&) = delete;
    CellHold& operator=(const CellHold&) = delete;

    // Needs the guard to exist, so no word is drawn from a cell that is not held.
    uint32_t word() { return cell_.rng ? cell_.rng->next_u32() : utils::random::thread_u32(); }

private:
    DrawCell& cell_;
};

// The objects belong to the thread that made them: a call from another thread
// fails, and one dropped on another thread leaks its cell (with an
// unraisable RuntimeError) rather than touch it there.
class ThreadBoundCell {
public:
    // Keeps the class_name pointer without copying the text, so it must outlive the object; the
    // callers pass the constexpr class names. The constructing thread becomes the owner.
    ThreadBoundCell(const char* class_name, std::optional<uint64_t> seed)
        : class_name_(class_name), owner_(std::this_thread::get_id()), cell_(std::make_unique<DrawCell>()) {
        if (seed) cell_->rng.emplace(utils::random::ChaCha12::from_seed(*seed));
    }
    // Moving leaves the source with a null cell_, which its destructor recognises. The DrawCell
    // itself stays at the same heap address.
    ThreadBoundCell(ThreadBoundCell&&) noexcept = default;
    ThreadBoundCell& operator=(ThreadBoundCell&&) = delete;
    ~ThreadBoundCell() {
        // A moved-from object has nothing to report. On the owning thread the unique_ptr member
        // then frees the cell as usual.
        if (!cell_ || std::this_thread::get_id() == owner_) return;
        (void)cell_.release();
        char message[128];
        std::snprintf(message, sizeof message, "%s is unsendable, but is being dropped on another thread", class_name_);
        py::report_unraisable(message);
    }

    // The cell, once the caller is known to be the owning thread.
    DrawCell& cell() const {
        // Must come before any look at the cell, held flag included, since nothing else keeps two
        // threads apart. The method is const yet gives a mutable cell, which lets calls on a const
        // self draw.
        if (std::this_thread::get_id() != owner_)
            throw Error(Exc::Internal, std::string(class_name_) + " is unsendable, but sent to another thread");
        return *cell_;
    }

private:
    const char* class_name_;
    std::thread::id owner_;
    std::unique_ptr<DrawCell> cell_;
};

float checked_probability(float p, const char* class_name) {
    // Written as a negated range test so that NaN is refused too: both comparisons are false for
    // NaN, while p < 0 || p > 1 would let it through. The ends 0 and 1 are accepted.
    if (!(p >= 0.0f && p <= 1.0f)) throw value_error(std::string(class_name) + " requires p in [0, 1]");
    return p;
}

// What both flip classes hold; p has passed checked_probability by the time one is built.
struct Flip {
    float p;
    ThreadBoundCell cell;
};

// One flip call: draw one word, flip when its unit float lies below p.
py::Ref flip(const Flip& self, PyObject* input, const char* member) {
    // The thread check comes first, so a call from the wrong thread fails before the input is
    // touched.
    DrawCell& cell = self.cell.cell();
    // Done before the draw: an input that is refused with an exception uses up no word, and a
    // seeded object's sequence does not shift.
    py::Ref image = ensure_pil_image(input);
    CellHold hold(cell);
    // The word is used up whether or not the image is flipped. The comparison is strict: with p =
    // 0.25 a draw of 0.2 flips, while a draw of exactly 0.25 hands back the input object itself,
    // not the image derived from it.
    if (!(utils::random::unit_float(hold.word()) < self.p)) return py::Ref::borrow(input);
    py::Ref pil = import_pil_image();
    py::Ref transpose = py::getattr(pil.borrowed(), "Transpose");
    // The member name selects the direction; it is looked up on PIL's Transpose enum at each call.
    py::Ref which = py::getattr(transpose.borrowed(), member);
    py::Ref method = py::getattr(image.borrowed(), "transpose");
    py::Ref flipped = py::Ref::check(PyObject_CallOneArg(method.borrowed(), which.borrowed()));
    set_sample_image_if_dict(input, flipped.borrowed());
    // A dict input comes back as the same dict object, any other input as the new flipped image.
    return PyDict_Check(input) ? py::Ref::borrow(input) : std::move(flipped);
}

}  // namespace

// Adds nothing to Flip; a separate type is needed because the Python class is chosen by the
// ClassDef specialisation for that type.
struct RandomHorizontalFlip : Flip {};
struct RandomVerticalFlip : Flip {};
// Both sizes are non-zero, as the constructor row below ensures.
struct RandomCrop {
    uint32_t height, width;
    ThreadBoundCell cell;
};

}  // namespace vv::transforms::vision

namespace vision = vv::transforms::vision;

template <>
struct vv::py::ClassDef<vision::RandomHorizontalFlip> {
    static constexpr bool defined = true;
    static constexpr const char* name = "RandomHorizontalFlip";
    static void define(py::ClassBuilder<vision::RandomHorizontalFlip>& c) {
        c.doc("(p=0.5, seed=None)",
              "Flip a PIL image (or sample[\"image\"]) left to right with probability p; "
              "a seed makes the choices repeatable.");
        c.constructor("(p=0.5, seed=None)", [](float p, std::optional<uint64_t> seed) {
            // The inner braces fill the Flip base. Braced initialisers run left to right, so a bad
            // p throws before the cell is allocated.
            return vision::RandomHorizontalFlip{
                {vision::checked_probability(p, name), vision::ThreadBoundCell(name, seed)}};
        });
        c.call("($self, input)", [](const vision::RandomHorizontalFlip& self, py::Ref input) {
            return vision::flip(self, input.borrowed(), "FLIP_LEFT_RIGHT");
        });
    }
};

template <>
struct vv::py::ClassDef<vision::RandomVerticalFlip> {
    static constexpr bool defined = true;
    static constexpr const char* name = "RandomVerticalFlip";
    static void define(py::ClassBuilder<vision::RandomVerticalFlip>& c) {
        c.doc("(p=0.5, seed=None)",
              "Flip a PIL image (or sample[\"image\"]) top to bottom with probability p; "
              "a seed makes the choices repeatable.");
        c.constructor("(p=0.5, seed=None)", [](float p, std::optional<uint64_t> seed) {
            return vision::RandomVerticalFlip{
                {vision::checked_probability(p, name), vision::ThreadBoundCell(name, seed)}};
        });
        c.call("($self, input)", [](const vision::RandomVerticalFlip& self, py::Ref input) {
            return vision::flip(self, input.borrowed(), "FLIP_TOP_BOTTOM");
        });
    }
};

template <>
struct vv::py::ClassDef<vision::RandomCrop> {
    static constexpr bool defined = true;
    static constexpr const char* name = "RandomCrop";
    static void define(py::ClassBuilder<vision::RandomCrop>& c) {
        c.doc("(height, width, seed=None)",
              "Crop a height x width window at a random place of a PIL image (or sample[\"image\"]); "
              "a seed makes the places repeatable.");
        c.constructor("(height, width, seed=None)", [](uint32_t height, uint32_t width, std::optional<uint64_t> seed) {
            // Refuses an empty window at construction, so the call only has to compare the window
            // with the image.
            if (height == 0 || width == 0) throw value_error("RandomCrop requires non-zero height and width");
            return vision::RandomCrop{height, width, vision::ThreadBoundCell(name, seed)};
        });
        c.call("($self, input)", [](const vision::RandomCrop& self, py::Ref input) {
            vision::DrawCell& cell = self.cell.cell();
            py::Ref image = vision::ensure_pil_image(input.borrowed());
            auto [w, h] = vision::image_size(image.borrowed());
            // Also keeps the subtractions below from going under zero. A window as large as the
            // image passes and leaves 0 as the range for both offsets.
            if (w < self.width || h < self.height)
                throw value_error("RandomCrop size (" + std::to_string(self.height) + ", " +
                                  std::to_string(self.width) + ") exceeds image size (" + std::to_string(h) + ", " +
                                  std::to_string(w) + ")");
            // Taken after the size check, so an image that is too small costs no draw and leaves
            // the seeded sequence where it was.
            vision::CellHold hold(cell);
            // Handed over as a callable, so that whatever words the two offsets take come from the
            // held cell in order.
            auto word = [&] { return hold.word(); };
            // The bound is the last offset at which the window still fits: an image 100 wide and a
            // window 80 wide give 20, and 20 + 80 ends exactly at the right edge. Left is drawn
            // before top; swapping them would change the places a given seed produces.
            uint32_t left = vv::utils::random::uniform_inclusive(w - self.width, word);
            uint32_t top = vv::utils::random::uniform_inclusive(h - self.height, word);
            py::Ref cropped = vision::crop(image.borrowed(), left, top, self.width, self.height);
            vision::set_sample_image_if_dict(input.borrowed(), cropped.borrowed());
            return PyDict_Check(input.borrowed()) ? input.copy() : std::move(cropped);
        });
    }
};

namespace vv::transforms::vision {

void register_random_classes(py::ModuleBuilder& m) {
    m.add_class<RandomHorizontalFlip>();
    m.add_class<RandomVerticalFlip>();
    m.add_class<RandomCrop>();
}

}  // namespace vv::transforms::vision
