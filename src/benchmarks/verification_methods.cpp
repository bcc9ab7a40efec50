// The Python class of the benchmark verification: its constructor and
// result().
#include "benchmarks/benchmark_methods.hpp"

using vv::benchmarks::BenchmarkVerification;

// One signature text serves both the class doc and the constructor, so the two cannot drift apart.
void vv::py::ClassDef<BenchmarkVerification>::define(vv::py::ClassBuilder<BenchmarkVerification>& c) {
    const char* sig = "(server_url, benchmark_id, path)";
    c.doc(sig, "");
    c.constructor(sig, [](std::string server_url, std::string benchmark_id, std::string path) {
        // The braces fill the struct by position and all three values are strings, so a swapped
        // order would still compile; keep it equal to the field order.
        return BenchmarkVerification{std::move(server_url), std::move(benchmark_id), std::move(path)};
    });
    // Nothing is stored in the object, so each call runs the whole check again. A failed fetch of
    // the file list raises ValueError rather than giving False.
    c.method("result", "result($self)",
             "Get verification result for the current benchmark\n"
             "\n"
             "# Parameters\n"
             "None\n"
             "\n"
             "# Returns\n"
             "True if server validates benchmark successfully, otherwise False.\n"
             "\n"
             "# Example\n"
             "```python\n"
             "import velta_vox\n"
             "\n"
             "verification = velta_vox.BenchmarkVerification(\n"
             "    \"https://velta.example.com\", \"benchmark_id\", \"path/to/model_or_application\"\n"
             ")\n"
             "result = verification.result()\n"
             "print(result)\n"
             "```",
             [](const BenchmarkVerification& self) { return self.result(); });
}
