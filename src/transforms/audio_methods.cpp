// GCC 12 takes the empty std::optional<py::Ref> members of the constructors'
// argument tuples below for uninitialized Refs once it inlines their
// destruction (a false -Wmaybe-uninitialized: an empty optional destroys no
// Ref). The warning is off for this file, the headers it includes among it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "transforms/audio_methods.hpp"

#include "transforms/delegate_methods.hpp"

namespace vv::transforms::audio {

namespace {

using transforms::DelegateArgs;
using transforms::Wrapper;
using Object = std::optional<py::Ref>;

// Shared part of the specs below, each of which describes one torchaudio transform to Wrapper
// through static members. module and name together give the Python class, as in
// torchaudio.transforms.Spectrogram. The unnamed namespace keeps names such as Resample apart from
// equal names in other sources.
struct AudioSpec {
    static constexpr const char* module = "torchaudio.transforms";
    // False for transforms called with the input alone. The specs whose call_signature lists a
    // second argument, TimeStretch and the two masking ones, hide it with true, so the flag and
    // that text have to change together.
    static constexpr bool second_rate = false;
};

struct Spectrogram : AudioSpec {
    static constexpr const char* name = "Spectrogram";
    static constexpr const char* signature =
        "(n_fft=400, win_length=None, hop_length=None, pad=0, window_fn=None, power=2.0, normalized=False, "
        "wkwargs=None)";
    static constexpr const char* call_signature = "($self, waveform)";
    // C++ parameter names cannot be read by a template, so the signature text and this lambda can
    // be matched by position alone: a parameter added, dropped or moved in one needs the same
    // change in the other. This holds for the specs below too.
    static constexpr auto make = [](int32_t n_fft, std::optional<int32_t> win_length, std::optional<int32_t> hop_length,
                                    int32_t pad, Object window_fn, float power, bool normalized, Object wkwargs) {
        // The keywords are torchaudio's own parameter names, so their spelling is fixed. Optional
        // values without a fallback go through kw_given, the rest through kw. window_fn and
        // wkwargs are moved to hand their Python reference on and must not be used after this
        // chain.
        return DelegateArgs()
            .kw("n_fft", n_fft)
            .kw_given("win_length", win_length)
            .kw_given("hop_length", hop_length)
            .kw("pad", pad)
            .kw_given("window_fn", std::move(window_fn))
            .kw("power", power)
            .kw("normalized", normalized)
            .kw_given("wkwargs", std::move(wkwargs));
    };
};

struct GriffinLim : AudioSpec {
    static constexpr const char* name = "GriffinLim";
    static constexpr const char* signature =
        "(n_fft=400, n_iter=32, win_length=None, hop_length=None, window_fn=None, power=2.0, normalized=False, "
        "wkwargs=None, momentum=0.99, length=None, rand_init=True)";
    static constexpr const char* call_signature = "($self, specgram)";
    // n_iter comes second here, where Spectrogram has win_length. A positional GriffinLim(400,
    // 200) therefore asks for 200 iterations, not for a window of 200 samples.
    static constexpr auto make = [](int32_t n_fft, int32_t n_iter, std::optional<int32_t> win_length,
                                    std::optional<int32_t> hop_length, Object window_fn, float power, bool normalized,
                                    Object wkwargs, float momentum, std::optional<int32_t> length, bool rand_init) {
        return DelegateArgs()
            .kw("n_fft", n_fft)
            .kw("n_iter", n_iter)
            .kw_given("win_length", win_length)
            .kw_given("hop_length", hop_length)
            .kw_given("window_fn", std::move(window_fn))
            .kw("power", power)
            .kw("normalized", normalized)
            .kw_given("wkwargs", std::move(wkwargs))
            .kw("momentum", momentum)
            .kw_given("length", length)
            .kw("rand_init", rand_init);
    };
};

struct AmplitudeToDB : AudioSpec {
    static constexpr const char* name = "AmplitudeToDB";
    static constexpr const char* signature = "(stype=None, top_db=None)";
    static constexpr const char* call_signature = "($self, x)";
    static constexpr auto make = [](std::optional<std::string> stype, std::optional<float> top_db) {
        // Left out or None, stype becomes "power"; other text goes on as given, for torchaudio to
        // judge. top_db has no such fallback and stays an empty optional.
        return DelegateArgs().kw("stype", stype.value_or("power")).kw_given("top_db", top_db);
    };
};

struct MelScale : AudioSpec {
    static constexpr const char* name = "MelScale";
    static constexpr const char* signature = "(n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, n_stft=None)";
    static constexpr const char* call_signature = "($self, specgram)";
    // f_max stays optional because its natural value hangs on sample_rate: given none, torchaudio
    // takes half the rate, 8000 at the default 16000. A fixed number here would not suit other
    // rates.
    static constexpr auto make = [](int32_t n_mels, int32_t sample_rate, float f_min, std::optional<float> f_max,
                                    std::optional<int32_t> n_stft) {
        return DelegateArgs()
            .kw("n_mels", n_mels)
            .kw("sample_rate", sample_rate)
            .kw("f_min", f_min)
            .kw_given("f_max", f_max)
            .kw_given("n_stft", n_stft);
    };
};

// n_stft is required and comes first, whereas MelScale has it last and optional, because the mel
// input does not tell how many bins to restore. For a one-sided transform with n_fft=400 it is 400
// / 2 + 1 = 201.
struct InverseMelScale : AudioSpec {
    static constexpr const char* name = "InverseMelScale";
    static constexpr const char* signature =
        "(n_stft, n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, max_iter=100000, tolerance_loss=1e-5, "
        "tolerance_change=1e-8, sgdargs=None)";
    static constexpr const char* call_signature = "($self, melspec)";
    static constexpr auto make = [](int32_t n_stft, int32_t n_mels, int32_t sample_rate, float f_min,
                                    std::optional<float> f_max, int32_t max_iter, float tolerance_loss,
                                    float tolerance_change, Object sgdargs) {
        return DelegateArgs()
            .kw("n_stft", n_stft)
            .kw("n_mels", n_mels)
            .kw("sample_rate", sample_rate)
            .kw("f_min", f_min)
            .kw_given("f_max", f_max)
            .kw("max_iter", max_iter)
            .kw("tolerance_loss", tolerance_loss)
            .kw("tolerance_change", tolerance_change)
            .kw_given("sgdargs", std::move(sgdargs));
    };
};

// Takes the arguments of Spectrogram and MelScale together, apart from n_stft, which follows from
// n_fft. At the defaults one frame covers 400 / 16000 = 0.025 seconds; another sample_rate changes
// that span unless n_fft moves too.
struct MelSpectrogram : AudioSpec {
    static constexpr const char* name = "MelSpectrogram";
    static constexpr const char* signature =
        "(sample_rate=16000, n_fft=400, win_length=None, hop_length=None, f_min=0.0, f_max=None, pad=0, n_mels=128, "
        "window_fn=None, power=2.0, normalized=False, wkwargs=None)";
    static constexpr const char* call_signature = "($self, waveform)";
    static constexpr auto make = [](int32_t sample_rate, int32_t n_fft, std::optional<int32_t> win_length,
                                    std::optional<int32_t> hop_length, float f_min, std::optional<float> f_max,
                                    int32_t pad, int32_t n_mels, Object window_fn, float power, bool normalized,
                                    Object wkwargs) {
        return DelegateArgs()
            .kw("sample_rate", sample_rate)
            .kw("n_fft", n_fft)
            .kw_given("win_length", win_length)
            .kw_given("hop_length", hop_length)
            .kw("f_min", f_min)
            .kw_given("f_max", f_max)
            .kw("pad", pad)
            .kw("n_mels", n_mels)
            .kw_given("window_fn", std::move(window_fn))
            .kw("power", power)
            .kw("normalized", normalized)
            .kw_given("wkwargs", std::move(wkwargs));
    };
};

struct MFCC : AudioSpec {
    static constexpr const char* name = "MFCC";
    static constexpr const char* signature =
        "(sample_rate=16000, n_mfcc=40, dct_type=2, norm=None, log_mels=False, melkwargs=None)";
    static constexpr const char* call_signature = "($self, waveform)";
    static constexpr auto make = [](int32_t sample_rate, int32_t n_mfcc, int32_t dct_type,
                                    std::optional<std::string> norm, bool log_mels, Object melkwargs) {
        // A missing norm and an explicit None both arrive as an empty optional and go on as
        // "ortho". torchaudio refuses more coefficients than mel bins, so an n_mfcc above its
        // default of 128 bins also needs a larger n_mels in melkwargs.
        return DelegateArgs()
            .kw("sample_rate", sample_rate)
            .kw("n_mfcc", n_mfcc)
            .kw("dct_type", dct_type)
            .kw("norm", norm.value_or("ortho"))
            .kw("log_mels", log_mels)
            .kw_given("melkwargs", std::move(melkwargs));
    };
};

// quantization_channels is the number of codes: 256 gives 0 to 255, which fit one byte.
// MuLawDecoding has to be given the same value for a signal to survive the round trip.
struct MuLawEncoding : AudioSpec {
    static constexpr const char* name = "MuLawEncoding";
    static constexpr const char* signature = "(quantization_channels=256)";
    static constexpr const char* call_signature = "($self, x)";
    static constexpr auto make = [](int32_t quantization_channels) {
        return DelegateArgs().kw("quantization_channels", quantization_channels);
    };
};

// The default must stay equal to the encoder's 256, or a pair built without arguments stops being
// each other's inverse.
struct MuLawDecoding : AudioSpec {
    static constexpr const char* name = "MuLawDecoding";
    static constexpr const char* signature = "(quantization_channels=256)";
    static constexpr const char* call_signature = "($self, x_mu)";
    static constexpr auto make = [](int32_t quantization_channels) {
        return DelegateArgs().kw("quantization_channels", quantization_channels);
    };
};

// Both rates default to 16000, which asks for no change, so a real conversion has to name at least
// one; 44100 to 16000 keeps about 0.363 of the samples.
struct Resample : AudioSpec {
    static constexpr const char* name = "Resample";
    static constexpr const char* signature = "(orig_freq=16000, new_freq=16000, resampling_method=None)";
    static constexpr const char* call_signature = "($self, waveform)";
    static constexpr auto make = [](int32_t orig_freq, int32_t new_freq, std::optional<std::string> resampling_method) {
        return DelegateArgs()
            .kw("orig_freq", orig_freq)
            .kw("new_freq", new_freq)
            .kw("resampling_method", resampling_method.value_or("sinc_interpolation"));
    };
};

struct ComplexNorm : AudioSpec {
    static constexpr const char* name = "ComplexNorm";
    static constexpr const char* signature = "(power=1.0)";
    static constexpr const char* call_signature = "($self, complex_tensor)";
    // power is the exponent put on the magnitude: 3+4i gives 5 with 1.0 and 25 with 2.0.
    // Spectrogram defaults to 2.0, this spec to 1.0.
    static constexpr auto make = [](float power) { return DelegateArgs().kw("power", power); };
};

struct TimeStretch : AudioSpec {
    static constexpr const char* name = "TimeStretch";
    static constexpr const char* signature = "(hop_length=None, n_freq=201, fixed_rate=None)";
    static constexpr const char* call_signature = "($self, complex_specgrams, overriding_rate)";
    static constexpr bool second_rate = true;
    // n_freq has to equal the bin count of the spectrogram passed in the call. 201 fits the
    // default n_fft=400; a caller who uses n_fft=1024 needs 1024 / 2 + 1 = 513.
    static constexpr auto make = [](std::optional<int32_t> hop_length, int32_t n_freq,
                                    std::optional<float> fixed_rate) {
        return DelegateArgs()
            .kw_given("hop_length", hop_length)
            .kw("n_freq", n_freq)
            .kw_given("fixed_rate", fixed_rate);
    };
};

struct Fade : AudioSpec {
    static constexpr const char* name = "Fade";
    static constexpr const char* signature = "(fade_in_len=0, fade_out_len=0, fade_shape=None)";
    static constexpr const char* call_signature = "($self, waveform)";
    static constexpr auto make = [](int32_t fade_in_len, int32_t fade_out_len, std::optional<std::string> fade_shape) {
        // None for fade_shape becomes "linear". Both lengths count samples and default to 0, so a
        // Fade built without arguments leaves the waveform unscaled.
        return DelegateArgs()
            .kw("fade_in_len", fade_in_len)
            .kw("fade_out_len", fade_out_len)
            .kw("fade_shape", fade_shape.value_or("linear"));
    };
};

struct FrequencyMasking : AudioSpec {
    static constexpr const char* name = "FrequencyMasking";
    static constexpr const char* signature = "(freq_mask_param, iid_masks=False)";
    static constexpr const char* call_signature = "($self, specgram, mask_value)";
    static constexpr bool second_rate = true;
    static constexpr auto make = [](int32_t freq_mask_param, bool iid_masks) {
        // freq_mask_param is an upper bound, not the width: torchaudio draws the width at random
        // below it, so 30 masks from 0 to under 30 bins.
        return DelegateArgs().kw("freq_mask_param", freq_mask_param).kw("iid_masks", iid_masks);
    };
};

struct TimeMasking : AudioSpec {
    static constexpr const char* name = "TimeMasking";
    static constexpr const char* signature = "(time_mask_param, iid_masks=False)";
    static constexpr const char* call_signature = "($self, specgram, mask_value)";
    static constexpr bool second_rate = true;
    static constexpr auto make = [](int32_t time_mask_param, bool iid_masks) {
        // Mirrors FrequencyMasking along the time axis, but the keyword differs: freq_mask_param
        // copied to here would be refused by the Python constructor as unexpected.
        return DelegateArgs().kw("time_mask_param", time_mask_param).kw("iid_masks", iid_masks);
    };
};

struct SlidingWindowCmn : AudioSpec {
    static constexpr const char* name = "SlidingWindowCmn";
    static constexpr const char* signature = "(cmn_window=600, min_cmn_window=100, center=False, norm_vars=False)";
    static constexpr const char* call_signature = "($self, waveform)";
    // Each parameter has a plain default and none is optional, so all go through kw.
    // min_cmn_window counts just while center is False; torchaudio ignores it for a centred
    // window.
    static constexpr auto make = [](int32_t cmn_window, int32_t min_cmn_window, bool center, bool norm_vars) {
        return DelegateArgs()
            .kw("cmn_window", cmn_window)
            .kw("min_cmn_window", min_cmn_window)
            .kw("center", center)
            .kw("norm_vars", norm_vars);
    };
};

// sample_rate has no default here, unlike in the other specs that take one. The times are in
// seconds and depend on it: a trigger_time of 0.25 is 4000 samples at 16000.
struct Vad : AudioSpec {
    static constexpr const char* name = "Vad";
    static constexpr const char* signature =
        "(sample_rate, trigger_level=7.0, trigger_time=0.25, search_time=1.0, allowed_gap=0.25, "
        "pre_trigger_time=0.0, boot_time=0.35, noise_up_time=0.1, noise_down_time=0.01, "
        "noise_reduction_amount=1.35, measure_freq=20.0, measure_duration=None, measure_smooth_time=0.4, "
        "hp_filter_freq=50.0, lp_filter_freq=6000.0, hp_lifter_freq=150.0, lp_lifter_freq=2000.0)";
    static constexpr const char* call_signature = "($self, waveform)";
    // Fifteen of the seventeen parameters are plain floats, so two swapped names still compile.
    // Take care with the filter and lifter frequencies, whose names differ by a few letters.
    static constexpr auto make = [](int32_t sample_rate, float trigger_level, float trigger_time, float search_time,
                                    float allowed_gap, float pre_trigger_time, float boot_time, float noise_up_time,
                                    float noise_down_time, float noise_reduction_amount, float measure_freq,
                                    std::optional<float> measure_duration, float measure_smooth_time,
                                    float hp_filter_freq, float lp_filter_freq, float hp_lifter_freq,
                                    float lp_lifter_freq) {
        // measure_duration is the one value that may be unset, since its default depends on
        // measure_freq: torchaudio takes 2 / measure_freq, which is 2 / 20.0 = 0.1 seconds.
        return DelegateArgs()
            .kw("sample_rate", sample_rate)
            .kw("trigger_level", trigger_level)
            .kw("trigger_time", trigger_time)
            .kw("search_time", search_time)
            .kw("allowed_gap", allowed_gap)
            .kw("pre_trigger_time", pre_trigger_time)
            .kw("boot_time", boot_time)
            .kw("noise_up_time", noise_up_time)
            .kw("noise_down_time", noise_down_time)
            .kw("noise_reduction_amount", noise_reduction_amount)
            .kw("measure_freq", measure_freq)
            .kw_given("measure_duration", measure_duration)
            .kw("measure_smooth_time", measure_smooth_time)
            .kw("hp_filter_freq", hp_filter_freq)
            .kw("lp_filter_freq", lp_filter_freq)
            .kw("hp_lifter_freq", hp_lifter_freq)
            .kw("lp_lifter_freq", lp_lifter_freq);
    };
};

}  // namespace

// Wrapper makes a separate class of each spec, and a spec without a line here stays out of the
// Python module. The order of the lines is the order in which the module gets them.
void register_classes(py::ModuleBuilder& m) {
    m.add_class<Wrapper<Spectrogram>>();
    m.add_class<Wrapper<GriffinLim>>();
    m.add_class<Wrapper<AmplitudeToDB>>();
    m.add_class<Wrapper<MelScale>>();
    m.add_class<Wrapper<InverseMelScale>>();
    m.add_class<Wrapper<MelSpectrogram>>();
    m.add_class<Wrapper<MFCC>>();
    m.add_class<Wrapper<MuLawEncoding>>();
    m.add_class<Wrapper<MuLawDecoding>>();
    m.add_class<Wrapper<Resample>>();
    m.add_class<Wrapper<ComplexNorm>>();
    m.add_class<Wrapper<TimeStretch>>();
    m.add_class<Wrapper<Fade>>();
    m.add_class<Wrapper<FrequencyMasking>>();
    m.add_class<Wrapper<TimeMasking>>();
    m.add_class<Wrapper<SlidingWindowCmn>>();
    m.add_class<Wrapper<Vad>>();
}

}  // namespace vv::transforms::audio
