// The benchmark service methods of VeltaVoxClient: benchmarks, remarks,
// expert assignment and reviews, the evaluation dataset proposal, reports,
// inference results and the evaluation set. Each row converts its
// arguments, calls benchmark_ops and converts the answer once.
#include "benchmarks/benchmark_methods.hpp"
#include "benchmarks/benchmark_ops.hpp"
#include "py/json.hpp"

namespace vv::benchmarks {

namespace {

using Int = std::optional<int32_t>;
using Text = std::optional<std::string>;

// Turns a parsed JSON answer into the Python object handed back to the caller. The handlers below
// pass their answer through it, except the two downloads that return their result directly because
// it is not a JSON answer.
py::Ref out(const utils::json::Json& answer) { return py::from_json(answer); }

// The handlers here and in the groups below are lambdas without captures: they keep nothing
// between calls and reach the service only through self. None of them catches anything, so an
// error thrown while converting or calling leaves the lambda as it is.
void define_benchmark_crud(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // Shares filter_benchmarks with the next row: the empty braces give a filter with nothing set,
    // so this equals calling filter_benchmarks from Python with no arguments.
    c.method("list_benchmarks", "list_benchmarks($self)",
             "List benchmarks (the unfiltered first page); use `filter_benchmarks` for queries.",
             [](client::VeltaVoxClient& self) { return out(filter_benchmarks(self, {})); });
    // The lambda takes its parameters in the order the signature text lists them, and each is an
    // optional to match its None default. A new filter has to be added at the same position in the
    // signature text and in the parameter list, and also to the braces below.
    c.method("filter_benchmarks",
             "filter_benchmarks($self, benchmark_id=None, model_id=None, model_type=None, dataset_id=None, "
             "dataset_version_id=None, model_version_id=None, benchmark_status=None, user_id=None, report_id=None, "
             "start_date=None, end_date=None, order_by=None, order=None, page=None, size=None)",
             "Paginated benchmark search. Sort direction is `order` (`\"ASC\"` / `\"DESC\"`).",
             [](client::VeltaVoxClient& self, Text benchmark_id, Text model_id, Int model_type, Int dataset_id,
                Int dataset_version_id, Int model_version_id, Int benchmark_status, Int user_id, Int report_id,
                Text start_date, Text end_date, Text order_by, Text order, Int page, Int size) {
                 // The braces fill the filter by position, not by name. Several neighbours have
                 // the same type, for example dataset_id, dataset_version_id and model_version_id,
                 // so swapping two of them would still compile and would silently filter on the
                 // wrong field. The texts are moved because the lambda owns its copies and does
                 // not use them again.
                 return out(filter_benchmarks(
                     self, {std::move(benchmark_id), std::move(model_id), model_type, dataset_id, dataset_version_id,
                            model_version_id, benchmark_status, user_id, report_id, std::move(start_date),
                            std::move(end_date), std::move(order_by), std::move(order), page, size}));
             });
    // The benchmark is taken as a Python object and passed on as JSON text, so its keys go through
    // under the names the caller used; no field is picked out or renamed here.
    c.method("create_benchmark", "create_benchmark($self, benchmark)", "",
             [](client::VeltaVoxClient& self, py::Ref benchmark) {
                 // json_dumps runs before create_benchmark is entered, so an object that cannot be
                 // serialized fails before the operation starts. The by-value Ref parameter lives
                 // until the lambda returns, which covers the use of what borrowed() gives.
                 return out(create_benchmark(self, py::json_dumps(benchmark.borrowed())));
             });
    // The id selects the benchmark and travels separately from the update, which is serialized
    // whole as in create_benchmark. This row neither reads the current benchmark nor merges the
    // update into it.
    c.method("update_benchmark", "update_benchmark($self, benchmark_id, update)", "",
             [](client::VeltaVoxClient& self, std::string benchmark_id, py::Ref update) {
                 return out(update_benchmark(self, benchmark_id, py::json_dumps(update.borrowed())));
             });
    // Even a deletion has a JSON answer, which is converted and returned like the others.
    c.method("delete_benchmark", "delete_benchmark($self, benchmark_id)", "",
             [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(delete_benchmark(self, benchmark_id));
             });
}

void define_remark_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // The message is passed on unchanged as a plain string; it is not trimmed or split here.
    c.method("add_benchmark_remark", "add_benchmark_remark($self, benchmark_id, message)",
             "Post a remark (1\u20134000 characters). Rejected once the benchmark is closed.",
             [](client::VeltaVoxClient& self, std::string benchmark_id, std::string message) {
                 return out(add_benchmark_remark(self, benchmark_id, message));
             });
    c.method("list_benchmark_remarks", "list_benchmark_remarks($self, benchmark_id)",
             "Read the benchmark remark thread (owner, expert and admin chat).",
             [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(list_benchmark_remarks(self, benchmark_id));
             });
}

// Expert assignment and the evaluation dataset proposal share this group because they depend on
// each other: as the help texts say, confirming a proposed dataset requires that the expert has
// accepted first.
void define_expert_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("assign_benchmark_expert", "assign_benchmark_expert($self, benchmark_id, expert_id)",
             "Assign an expert to a benchmark (requires `benchmark.manage`).",
             [](client::VeltaVoxClient& self, std::string benchmark_id, int32_t expert_id) {
                 return out(assign_benchmark_expert(self, benchmark_id, expert_id));
             });
    // One method serves both answers: accept=True takes the request and accept=False turns it
    // down.
    c.method("respond_to_benchmark_expert_request", "respond_to_benchmark_expert_request($self, benchmark_id, accept)",
             "Accept or reject an expert request as the assigned expert.",
             [](client::VeltaVoxClient& self, std::string benchmark_id, bool accept) {
                 return out(respond_to_benchmark_expert_request(self, benchmark_id, accept));
             });
    // Both dataset ids are plain integers and therefore required, unlike in
    // download_benchmark_dataset_package, where the dataset may be left out.
    c.method(
        "propose_benchmark_dataset", "propose_benchmark_dataset($self, benchmark_id, dataset_id, dataset_version_id)",
        "Propose an evaluation dataset version for a benchmark (expert action).",
        [](client::VeltaVoxClient& self, std::string benchmark_id, int32_t dataset_id, int32_t dataset_version_id) {
            return out(propose_benchmark_dataset(self, benchmark_id, dataset_id, dataset_version_id));
        });
    // Takes only the benchmark id, as the rejection below does. The caller does not repeat which
    // dataset version is meant, so the answer concerns the proposal held for that benchmark.
    c.method("confirm_benchmark_dataset", "confirm_benchmark_dataset($self, benchmark_id)",
             "Confirm the proposed evaluation dataset. Requires the expert to have accepted first.",
             [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(confirm_benchmark_dataset(self, benchmark_id));
             });
    c.method("reject_benchmark_dataset", "reject_benchmark_dataset($self, benchmark_id)",
             "Reject the proposed evaluation dataset.", [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(reject_benchmark_dataset(self, benchmark_id));
             });
}

void define_review_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // Although named as a read, it can change the benchmark's status, as the help text says, so it
    // should not be called just to look. It continues from complete_benchmark_inference: that call
    // takes the status from 4 to 5, and the first call here from 5 to 6.
    c.method("get_benchmark_review", "get_benchmark_review($self, benchmark_id, expert_id)",
             "Inference results plus saved expert reviews. The first call moves status 5 \u2192 6.",
             [](client::VeltaVoxClient& self, std::string benchmark_id, int32_t expert_id) {
                 return out(get_benchmark_review(self, benchmark_id, expert_id));
             });
    // The review dict is serialized whole, so camelCase keys such as finalScore must already be
    // spelled that way by the caller.
    c.method("save_benchmark_review", "save_benchmark_review($self, benchmark_id, expert_id, review)",
             "Save expert review progress (`{\"reviews\": {entityUuid: {...}}, \"finalScore\": ...}`).",
             [](client::VeltaVoxClient& self, std::string benchmark_id, int32_t expert_id, py::Ref review) {
                 return out(save_benchmark_review(self, benchmark_id, expert_id, py::json_dumps(review.borrowed())));
             });
    // No review content is passed here, only the two ids, so scores that were not sent through
    // save_benchmark_review beforehand have no way into this call.
    c.method("finalize_benchmark_review", "finalize_benchmark_review($self, benchmark_id, expert_id)",
             "Finalize the review and schedule report generation. Save the review first.",
             [](client::VeltaVoxClient& self, std::string benchmark_id, int32_t expert_id) {
                 return out(finalize_benchmark_review(self, benchmark_id, expert_id));
             });
}

void define_report_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("get_benchmark_report", "get_benchmark_report($self, benchmark_id)",
             "Report metadata (`reportId`, `reportName`, `reportStatus`).",
             [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(get_benchmark_report(self, benchmark_id));
             });
    c.method("download_benchmark_report", "download_benchmark_report($self, benchmark_id, dest_path, lang=None)",
             "Write the benchmark report PDF to `dest_path`. `lang` is `\"en\"` (default) or `\"ru\"`.",
             [](client::VeltaVoxClient& self, std::string benchmark_id, std::string dest_path, Text lang) {
                 // Returned without out(), since the report itself goes to dest_path. An omitted
                 // lang is passed on as an empty optional, so the default language is not filled
                 // in by this row.
                 return download_benchmark_report(self, benchmark_id, dest_path, lang);
             });
    c.method("regenerate_benchmark_report", "regenerate_benchmark_report($self, benchmark_id)",
             "Schedule report regeneration (requires `benchmark.manage`).",
             [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(regenerate_benchmark_report(self, benchmark_id));
             });
}

void define_progress_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("get_benchmark_flow_schema", "get_benchmark_flow_schema($self)",
             "Stage/step definitions behind the benchmark progress UI.",
             [](client::VeltaVoxClient& self) { return out(get_benchmark_flow_schema(self)); });
    c.method("complete_benchmark_inference", "complete_benchmark_inference($self, benchmark_id, model_version_id)",
             "Attach a model version's inference results to the benchmark (status 4 \u2192 5).",
             [](client::VeltaVoxClient& self, std::string benchmark_id, int32_t model_version_id) {
                 return out(complete_benchmark_inference(self, benchmark_id, model_version_id));
             });
    // Looks up in the opposite direction to most of these methods: it starts from a dataset
    // version and finds the benchmarks, so it takes no benchmark id.
    c.method("get_benchmark_dataset_attachments",
             "get_benchmark_dataset_attachments($self, dataset_id, dataset_version_id)",
             "Which benchmarks are already attached to a dataset version.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, int32_t dataset_version_id) {
                 return out(get_benchmark_dataset_attachments(self, dataset_id, dataset_version_id));
             });
}

}  // namespace

// Stands outside the unnamed namespace, so other source files can call it.
// define_benchmark_methods does not include it: a class that should offer these methods needs this
// call as well.
void define_evaluation_set_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method(
        "get_benchmark", "get_benchmark($self, benchmark_id)",
        "Full benchmark detail as a dict (`datasetId`, `datasetVersionNo`, `benchmarkStatus`, \u2026).",
        [](client::VeltaVoxClient& self, std::string benchmark_id) { return out(get_benchmark(self, benchmark_id)); });
    c.method("get_benchmark_dataset_package_manifest", "get_benchmark_dataset_package_manifest($self, benchmark_id)",
             "Package manifest for the benchmark evaluation set (benchmark-proxied route).",
             [](client::VeltaVoxClient& self, std::string benchmark_id) {
                 return out(get_benchmark_dataset_package_manifest(self, benchmark_id));
             });
    // The two ids are separate optionals and are forwarded exactly as given. With dataset_id=7 and
    // no version_no, the operation receives 7 and an empty version. The dataset() function of the
    // benchmark run is stricter and passes either a usable pair or neither.
    c.method(
        "download_benchmark_dataset_package",
        "download_benchmark_dataset_package($self, benchmark_id, dataset_id=None, version_no=None, "
        "dataset_path=None)",
        "Download the benchmark evaluation set the same way the web client does.\n"
        "\n"
        "Tries the dataset-services package for the benchmark's `datasetId` /\n"
        "`datasetVersionNo` first, then falls back to the benchmark proxy when you only hold\n"
        "`benchmark.read`; either path uses the legacy single zip when the manifest says so.\n"
        "Both IDs are read from the benchmark detail when omitted. Returns the extraction\n"
        "directory, cached under `~/cache/velta-framework/benchmarks/{benchmark_id}/`.",
        [](client::VeltaVoxClient& self, std::string benchmark_id, Int dataset_id, Text version_no, Text dataset_path) {
            // The extraction directory is a plain string, so it is returned without out().
            return download_benchmark_dataset_package(self, benchmark_id, dataset_id, version_no, dataset_path);
        });
}

}  // namespace vv::benchmarks

// Defined with its qualified name outside the namespace, so it must match an earlier declaration;
// a changed signature then fails to compile instead of creating a second function. The helpers sit
// in an unnamed namespace inside benchmarks, whose members can still be reached through the
// benchmarks:: prefix.
void vv::benchmarks::define_benchmark_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // Each group only adds its own methods to the same builder and uses nothing from another
    // group. A new group has to be called here, or its methods never reach the class.
    benchmarks::define_benchmark_crud(c);
    benchmarks::define_remark_methods(c);
    benchmarks::define_expert_methods(c);
    benchmarks::define_review_methods(c);
    benchmarks::define_report_methods(c);
    benchmarks::define_progress_methods(c);
}
