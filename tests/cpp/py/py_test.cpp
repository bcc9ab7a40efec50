// What the shutting-down interpreter's ending of a thread (a forced unwind,
// as pthread_exit() makes it) meets in our frames: the entry wrapper and the
// failure helpers let it pass, so the thread ends; shutdown_safe() keeps the
// thread where it was asked to end, so nothing above it is unwound; a
// reference given back on the way, without the lock, leaves its object alone.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>

#include "errors.hpp"
#include "py/py.hpp"
#include "python_env.hpp"
#include "utils/retry.hpp"

namespace {

// Runs body on a thread of its own: true when the thread ended within 2 s.
bool thread_ends(std::function<void()> body) {
    pthread_t thread;
    auto* owned = new std::function<void()>(std::move(body));
    EXPECT_EQ(::pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      (*static_cast<std::function<void()>*>(arg))();
                      return nullptr;
                  },
                  owned),
              0);
    timespec deadline;
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    if (::pthread_timedjoin_np(thread, nullptr, &deadline) == 0) return true;
    ::pthread_detach(thread);  // it waits for the process to end
    return false;
}

[[noreturn]] void end_thread() { ::pthread_exit(nullptr); }

TEST(ThreadEnd, PassesTheEntryWrapperAndTheFailureHelpers) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"guard",
         [] {
             vv::py::guard(0, [] {
                 end_thread();
                 return 1;
             });
         }},
        {"retry",
         [] {
             vv::utils::retry::retry(
                 vv::utils::retry::Backoff{1, 1},
                 [] {
                     end_thread();
                     return 1;
                 },
                 [](uint32_t) { return true; });
         }},
        {"rethrow_if_interrupted",
         [] {
             try {
                 end_thread();
             } catch (...) {
                 vv::rethrow_if_interrupted();
             }
         }},
        {"drop_if_error_already_set",
         [] {
             try {
                 end_thread();
             } catch (...) {
                 vv::drop_if_error_already_set();
                 throw;
             }
         }},
    };
    for (const Case& c : cases) EXPECT_TRUE(thread_ends(c.body)) << c.name;
}

TEST(ThreadEnd, StopsInShutdownSafeWithoutUnwindingAbove) {
    static std::atomic<bool> unwound{false};
    struct Above {
        ~Above() { unwound = true; }
    };
    EXPECT_FALSE(thread_ends([] {
        Above above;
        vv::py::shutdown_safe([] { end_thread(); });
    }));
    EXPECT_FALSE(unwound.load());
}

// A thread without the interpreter lock that gives a reference back (one the
// shutting-down interpreter ends, unwinding our frames, or one that simply
// drops it) leaves the object alone: a leak, never a release without the
// lock. With the lock the same reference is released.
TEST(ThreadEnd, AReferenceGivenBackWithoutTheLockLeavesItsObjectAlone) {
    struct Case {
        const char* name;
        void (*body)(PyObject* owned);
        Py_ssize_t left;  // references the thread leaves behind
    };
    const Case cases[] = {
        {"dropped without the lock", [](PyObject* o) { vv::py::Ref r = vv::py::Ref::steal(o); }, 1},
        {"unwound without the lock",
         [](PyObject* o) {
             vv::py::Ref r = vv::py::Ref::steal(o);
             end_thread();
         },
         1},
        {"dropped with the lock",
         [](PyObject* o) {
             vv::py::Gil gil;
             vv::py::Ref r = vv::py::Ref::steal(o);
         },
         0},
    };
    PyObject* object = nullptr;
    {
        vv::py::Gil gil;
        object = PyList_New(0);
    }
    ASSERT_NE(object, nullptr);
    for (const Case& c : cases) {
        Py_ssize_t before = 0;
        {
            vv::py::Gil gil;
            before = Py_REFCNT(object);
            Py_INCREF(object);  // the thread's reference
        }
        EXPECT_TRUE(thread_ends([&] { c.body(object); })) << c.name;
        vv::py::Gil gil;
        EXPECT_EQ(Py_REFCNT(object) - before, c.left) << c.name;
        if (Py_REFCNT(object) > before) Py_DECREF(object);
    }
    vv::py::Gil gil;
    Py_DECREF(object);
}

// An unraisable report made on a thread without the interpreter lock (a
// thread-bound object dropped by a thread that the shutdown has ended) is
// left unmade; with the lock it reaches sys.unraisablehook.
TEST(ThreadEnd, AnUnraisableReportWithoutTheLockIsLeftUnmade) {
    vv::py::Ref seen;
    vv::py::Ref kept_hook;
    {
        vv::py::Gil gil;
        vv::py::Ref ns = python_namespace(
            "import sys\n"
            "seen = []\n"
            "kept = sys.unraisablehook\n"
            "sys.unraisablehook = lambda report: seen.append(str(report.exc_value))\n");
        seen = vv::py::Ref::borrow(PyDict_GetItemString(ns.borrowed(), "seen"));
        kept_hook = vv::py::Ref::borrow(PyDict_GetItemString(ns.borrowed(), "kept"));
    }
    EXPECT_TRUE(thread_ends([] { vv::py::report_unraisable("without the lock"); }));
    EXPECT_TRUE(thread_ends([] {
        vv::py::Gil gil;
        vv::py::report_unraisable("with the lock");
    }));
    vv::py::Gil gil;
    EXPECT_EQ(vv::py::repr(seen.borrowed()), "['with the lock']");
    EXPECT_EQ(PySys_SetObject("unraisablehook", kept_hook.borrowed()), 0);
}

}  // namespace
