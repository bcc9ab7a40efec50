/*
 * Describes the torchtext wrappers as data: each struct derived from TextSpec holds a class name,
 * a constructor signature and a make lambda that turns typed C++ parameters into DelegateArgs. The
 * Constructor and ClassDef templates of the delegate header read these fields, instantiate the
 * torchtext class of the same name and keep it as the delegate. Calls then go straight to that
 * object, so no tokenizing or padding happens here. RegexPattern has its own converters because
 * its items cross from Python to C++ and back. A Spec becomes visible in Python through its line
 * in register_classes.
 */
#include "transforms/text_methods.hpp"

#include "transforms/delegate_methods.hpp"

namespace vv::transforms::text {

// One (pattern, replacement) item of RegexTokenizer's patterns_list.
struct RegexPattern {
    std::string pattern;
    std::string replacement;
};

}  // namespace vv::transforms::text

// Read from a tuple of exactly two str; sent back as a new 2-tuple of str.
template <>
struct vv::py::FromPython<vv::transforms::text::RegexPattern> {
    // Checks the type before the size, since PyTuple_GET_SIZE does no checking of its own. A list
    // of two strings is refused, while a tuple subclass passes.
    static vv::transforms::text::RegexPattern get(PyObject* o) {
        if (!PyTuple_Check(o)) py::throw_cannot_convert(o, "tuple");
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        // A 3-tuple ends here with "expected tuple of length 2, but got tuple of length 3", before
        // an item is read.
        if (n != 2) throw value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        return {py::to_string(PyTuple_GET_ITEM(o, 0)), py::to_string(PyTuple_GET_ITEM(o, 1))};
    }
};

// The specialization stands at global scope with a qualified name and comes before RegexTokenizer,
// whose make lambda needs it to send the patterns back to Python.
template <>
struct vv::py::ToPython<vv::transforms::text::RegexPattern> {
    static py::Ref make(const vv::transforms::text::RegexPattern& p) {
        py::Ref a = py::str(p.pattern), b = py::str(p.replacement);
        // PyTuple_Pack takes its own references to both strings, so a and b can drop theirs on
        // return.
        return py::Ref::check(PyTuple_Pack(2, a.borrowed(), b.borrowed()));
    }
};

namespace vv::transforms::text {

namespace {

using transforms::DelegateArgs;
using transforms::Wrapper;
using Strings = std::vector<std::string>;

// The fields shared by the text Specs, found through inheritance when the templates ask for
// Spec::module and the like. With second_rate false, ClassDef picks the call operator that takes a
// single input.
struct TextSpec {
    static constexpr const char* module = "torchtext.transforms";
    static constexpr const char* call_signature = "($self, input)";
    static constexpr bool second_rate = false;
};

struct SentencePieceTokenizer : TextSpec {
    static constexpr const char* name = "SentencePieceTokenizer";
    static constexpr const char* signature = "(sp_model_path)";
    // A new Spec should keep the lambda's parameter types and order in step with the signature
    // text, because Constructor derives the C++ constructor's parameters from this lambda.
    static constexpr auto make = [](std::string sp_model_path) { return DelegateArgs().arg(sp_model_path); };
};

struct VocabTransform : TextSpec {
    static constexpr const char* name = "VocabTransform";
    static constexpr const char* signature = "(vocab)";
    // The vocab stays a Python object and reaches the delegate as the same object, not as a
    // converted copy.
    static constexpr auto make = [](py::Ref vocab) { return DelegateArgs().arg(std::move(vocab)); };
};

struct ToTensor : TextSpec {
    static constexpr const char* name = "ToTensor";
    static constexpr const char* signature = "(padding_value=None, dtype=None)";
    static constexpr auto make = [](std::optional<int32_t> padding_value, std::optional<py::Ref> dtype) {
        // The two optionals are treated differently: padding_value is sent even when absent, as
        // None, while an absent dtype is left out so that the delegate's own default applies.
        // ToTensor() therefore calls the delegate with one argument, (None), and ToTensor(0, d)
        // with two, (0, d).
        return DelegateArgs().arg(padding_value).arg_given(std::move(dtype));
    };
};

struct LabelToIndex : TextSpec {
    static constexpr const char* name = "LabelToIndex";
    static constexpr const char* signature = "(label_names=None, label_path=None, sort_names=False)";
    static constexpr auto make = [](std::optional<Strings> label_names, std::optional<std::string> label_path,
                                    bool sort_names) {
        // Sent by keyword, with None standing for a label source that was not given. Whether the
        // combination of label_names and label_path is acceptable is left to the delegate, whose
        // exception passes through.
        return DelegateArgs()
            .kw("label_names", std::move(label_names))
            .kw("label_path", std::move(label_path))
            .kw("sort_names", sort_names);
    };
    // The delegate's label names, read anew (as a list of str) on every access.
    static void members(py::ClassBuilder<Wrapper<LabelToIndex>>& c) {
        // The names are copied into C++ strings on the way out, so changing the returned list does
        // not change the delegate.
        c.getter("label_names", nullptr, [](const Wrapper<LabelToIndex>& self) {
            py::Ref names = py::getattr(self.delegate.borrowed(), "label_names");
            return py::FromPython<Strings>::get(names.borrowed());
        });
    }
};

struct Truncate : TextSpec {
    static constexpr const char* name = "Truncate";
    static constexpr const char* signature = "(max_seq_len)";
    static constexpr auto make = [](int32_t max_seq_len) { return DelegateArgs().arg(max_seq_len); };
};

struct AddToken : TextSpec {
    static constexpr const char* name = "AddToken";
    static constexpr const char* signature = "(token, begin=True)";
    // The token is not converted, so an int id and a str token both arrive at the delegate as they
    // were given.
    static constexpr auto make = [](py::Ref token, bool begin) {
        return DelegateArgs().arg(std::move(token)).arg(begin);
    };
};

struct PadTransform : TextSpec {
    static constexpr const char* name = "PadTransform";
    static constexpr const char* signature = "(max_length, pad_value)";
    static constexpr auto make = [](int32_t max_length, int32_t pad_value) {
        // Positional arguments are matched by order alone, so swapping these two calls would pad
        // to the wrong length with the wrong value and raise no error here.
        return DelegateArgs().arg(max_length).arg(pad_value);
    };
};

struct StrToIntTransform : TextSpec {
    static constexpr const char* name = "StrToIntTransform";
    static constexpr const char* signature = "()";
    // With nothing added, the delegate class is called with an empty tuple and null keywords.
    static constexpr auto make = []() { return DelegateArgs(); };
};

struct GPT2BPETokenizer : TextSpec {
    static constexpr const char* name = "GPT2BPETokenizer";
    static constexpr const char* signature = "(encoder_json_path, vocab_bpe_path, return_tokens=False)";
    static constexpr auto make = [](std::string encoder_json_path, std::string vocab_bpe_path, bool return_tokens) {
        // The encoder path must come before the merges path: both are strings, so no type check
        // would notice an exchange.
        return DelegateArgs().arg(encoder_json_path).arg(vocab_bpe_path).arg(return_tokens);
    };
};

struct CharBPETokenizer : TextSpec {
    static constexpr const char* name = "CharBPETokenizer";
    static constexpr const char* signature =
        "(bpe_encoder_path, bpe_merges_path, return_tokens=False, unk_token=None, suffix=None, special_tokens=None)";
    static constexpr auto make = [](std::string bpe_encoder_path, std::string bpe_merges_path, bool return_tokens,
                                    std::optional<std::string> unk_token, std::optional<std::string> suffix,
                                    std::optional<Strings> special_tokens) {
        // The last three are optionals, and kw sends an absent one as an explicit None. The
        // delegate's own defaults for them are therefore never used; kw_given would be the choice
        // if they should be.
        return DelegateArgs()
            .kw("bpe_encoder_path", bpe_encoder_path)
            .kw("bpe_merges_path", bpe_merges_path)
            .kw("return_tokens", return_tokens)
            .kw("unk_token", unk_token)
            .kw("suffix", suffix)
            .kw("special_tokens", special_tokens);
    };
};

struct CLIPTokenizer : TextSpec {
    static constexpr const char* name = "CLIPTokenizer";
    static constexpr const char* signature =
        "(merges_path, encoder_json_path=None, num_merges=None, return_tokens=False)";
    static constexpr auto make = [](std::string merges_path, std::optional<std::string> encoder_json_path,
                                    std::optional<int32_t> num_merges, bool return_tokens) {
        // All four keywords are sent on every construction, so an absent num_merges arrives as
        // None and not as a missing argument.
        return DelegateArgs()
            .kw("merges_path", merges_path)
            .kw("encoder_json_path", encoder_json_path)
            .kw("num_merges", num_merges)
            .kw("return_tokens", return_tokens);
    };
};

struct BERTTokenizer : TextSpec {
    static constexpr const char* name = "BERTTokenizer";
    static constexpr const char* signature =
        "(vocab_path, do_lower_case=True, strip_accents=None, return_tokens=False, never_split=None)";
    // strip_accents has three states, which is why it is an optional bool: None is passed on as
    // None and stays distinct from False.
    static constexpr auto make = [](std::string vocab_path, bool do_lower_case, std::optional<bool> strip_accents,
                                    bool return_tokens, std::optional<Strings> never_split) {
        return DelegateArgs()
            .kw("vocab_path", vocab_path)
            .kw("do_lower_case", do_lower_case)
            .kw("strip_accents", strip_accents)
            .kw("return_tokens", return_tokens)
            .kw("never_split", never_split);
    };
};

struct RegexTokenizer : TextSpec {
    static constexpr const char* name = "RegexTokenizer";
    static constexpr const char* signature = "(patterns_list)";
    // Each item is checked and converted to a RegexPattern before the lambda runs, so a malformed
    // item fails before the delegate is made. The delegate receives one positional argument,
    // rebuilt from the C++ pairs, not the caller's own list.
    static constexpr auto make = [](std::vector<RegexPattern> patterns_list) {
        return DelegateArgs().arg(std::move(patterns_list));
    };
};

struct Sequential : TextSpec {
    static constexpr const char* name = "Sequential";
    static constexpr const char* signature = "(transforms)";
    static constexpr auto make = [](std::vector<py::Ref> transforms) {
        // The list is unpacked because the delegate takes its transforms as separate arguments:
        // Sequential([a, b]) here becomes Sequential(a, b) there, and an empty list becomes a call
        // without arguments.
        return DelegateArgs().spread(std::move(transforms));
    };
};

struct MaskTransform : TextSpec {
    static constexpr const char* name = "MaskTransform";
    static constexpr const char* signature = "(vocab_len, mask_idx, bos_idx, pad_idx, mask_bos=False, mask_prob=0.15)";
    static constexpr auto make = [](int32_t vocab_len, int32_t mask_idx, int32_t bos_idx, int32_t pad_idx,
                                    bool mask_bos, float mask_prob) {
        // The chain follows the signature's order. Four of the six values are plain ints, so a
        // changed order would go unnoticed by the conversions. mask_prob passes through a 32-bit
        // float and keeps about seven significant digits.
        return DelegateArgs().arg(vocab_len).arg(mask_idx).arg(bos_idx).arg(pad_idx).arg(mask_bos).arg(mask_prob);
    };
};

}  // namespace

// add_class works on Wrapper<Spec>, not on the Spec itself, since the wrapper is the type that
// owns the delegate and has a ClassDef.
void register_classes(py::ModuleBuilder& m) {
    m.add_class<Wrapper<SentencePieceTokenizer>>();
    m.add_class<Wrapper<VocabTransform>>();
    m.add_class<Wrapper<ToTensor>>();
    m.add_class<Wrapper<LabelToIndex>>();
    m.add_class<Wrapper<Truncate>>();
    m.add_class<Wrapper<AddToken>>();
    m.add_class<Wrapper<PadTransform>>();
    m.add_class<Wrapper<StrToIntTransform>>();
    m.add_class<Wrapper<GPT2BPETokenizer>>();
    m.add_class<Wrapper<CharBPETokenizer>>();
    m.add_class<Wrapper<CLIPTokenizer>>();
    m.add_class<Wrapper<BERTTokenizer>>();
    m.add_class<Wrapper<RegexTokenizer>>();
    m.add_class<Wrapper<Sequential>>();
    m.add_class<Wrapper<MaskTransform>>();
}

}  // namespace vv::transforms::text
