"""Audio transforms: wrappers that build their delegate from
torchaudio.transforms with keyword arguments. The package is replaced by a
small recording stand-in put into sys.modules, which is the whole contract:
what each constructor sends and that calls pass through unchanged."""
import struct

import pytest

import velta_vox as vv

AUDIO = ["Spectrogram", "GriffinLim", "AmplitudeToDB", "MelScale", "InverseMelScale", "MelSpectrogram",
         "MFCC", "MuLawEncoding", "MuLawDecoding", "Resample", "ComplexNorm", "TimeStretch", "Fade",
         "FrequencyMasking", "TimeMasking", "SlidingWindowCmn", "Vad"]


def f32(x):
    """x as a 32-bit float, widened back."""
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture
def torchaudio(stand_in_transforms):
    """The stand-in torchaudio.transforms; its `log` lists the delegates built."""
    return stand_in_transforms("torchaudio", AUDIO)


@pytest.fixture
def no_torchaudio(missing_transforms):
    missing_transforms("torchaudio")


WINDOW = object()
WKW = {"a": 1}

VAD_DEFAULTS = [("trigger_level", 7.0), ("trigger_time", 0.25), ("search_time", 1.0), ("allowed_gap", 0.25),
                ("pre_trigger_time", 0.0), ("boot_time", 0.35), ("noise_up_time", 0.1),
                ("noise_down_time", 0.01), ("noise_reduction_amount", 1.35), ("measure_freq", 20.0)]
VAD_TAIL = [("measure_smooth_time", 0.4), ("hp_filter_freq", 50.0), ("lp_filter_freq", 6000.0),
            ("hp_lifter_freq", 150.0), ("lp_lifter_freq", 2000.0)]


def _floats(pairs):
    return [(k, f32(v)) for k, v in pairs]


@pytest.mark.parametrize("make, name, sent", [
    (lambda: vv.Spectrogram(), "Spectrogram",
     [("n_fft", 400), ("pad", 0), ("power", 2.0), ("normalized", False)]),
    (lambda: vv.Spectrogram(512, 400, 160, 2, WINDOW, 1, True, WKW), "Spectrogram",
     [("n_fft", 512), ("win_length", 400), ("hop_length", 160), ("pad", 2), ("window_fn", WINDOW),
      ("power", 1.0), ("normalized", True), ("wkwargs", WKW)]),
    (lambda: vv.Spectrogram(win_length=None), "Spectrogram",
     [("n_fft", 400), ("pad", 0), ("power", 2.0), ("normalized", False)]),
    (lambda: vv.GriffinLim(momentum=0.99), "GriffinLim",
     [("n_fft", 400), ("n_iter", 32), ("power", 2.0), ("normalized", False), ("momentum", 0.9900000095367432),
      ("rand_init", True)]),
    (lambda: vv.GriffinLim(length=10, wkwargs=WKW, hop_length=3), "GriffinLim",
     [("n_fft", 400), ("n_iter", 32), ("hop_length", 3), ("power", 2.0), ("normalized", False),
      ("wkwargs", WKW), ("momentum", f32(0.99)), ("length", 10), ("rand_init", True)]),
    (lambda: vv.AmplitudeToDB(), "AmplitudeToDB", [("stype", "power")]),
    (lambda: vv.AmplitudeToDB("magnitude", 80), "AmplitudeToDB", [("stype", "magnitude"), ("top_db", 80.0)]),
    (lambda: vv.MelScale(), "MelScale", [("n_mels", 128), ("sample_rate", 16000), ("f_min", 0.0)]),
    (lambda: vv.MelScale(f_max=8000.5, n_stft=201), "MelScale",
     [("n_mels", 128), ("sample_rate", 16000), ("f_min", 0.0), ("f_max", 8000.5), ("n_stft", 201)]),
    (lambda: vv.InverseMelScale(201), "InverseMelScale",
     [("n_stft", 201), ("n_mels", 128), ("sample_rate", 16000), ("f_min", 0.0), ("max_iter", 100000),
      ("tolerance_loss", 9.999999747378752e-06), ("tolerance_change", f32(1e-8))]),
    (lambda: vv.InverseMelScale(201, sgdargs=WKW), "InverseMelScale",
     [("n_stft", 201), ("n_mels", 128), ("sample_rate", 16000), ("f_min", 0.0), ("max_iter", 100000),
      ("tolerance_loss", f32(1e-5)), ("tolerance_change", f32(1e-8)), ("sgdargs", WKW)]),
    (lambda: vv.MelSpectrogram(22050, n_mels=64), "MelSpectrogram",
     [("sample_rate", 22050), ("n_fft", 400), ("f_min", 0.0), ("pad", 0), ("n_mels", 64), ("power", 2.0),
      ("normalized", False)]),
    (lambda: vv.MelSpectrogram(win_length=1, hop_length=2, f_max=3, window_fn=WINDOW, wkwargs=WKW),
     "MelSpectrogram",
     [("sample_rate", 16000), ("n_fft", 400), ("win_length", 1), ("hop_length", 2), ("f_min", 0.0),
      ("f_max", 3.0), ("pad", 0), ("n_mels", 128), ("window_fn", WINDOW), ("power", 2.0),
      ("normalized", False), ("wkwargs", WKW)]),
    (lambda: vv.MFCC(norm=None), "MFCC",
     [("sample_rate", 16000), ("n_mfcc", 40), ("dct_type", 2), ("norm", "ortho"), ("log_mels", False)]),
    (lambda: vv.MFCC(8000, 13, 3, "none", True, WKW), "MFCC",
     [("sample_rate", 8000), ("n_mfcc", 13), ("dct_type", 3), ("norm", "none"), ("log_mels", True),
      ("melkwargs", WKW)]),
    (lambda: vv.MuLawEncoding(), "MuLawEncoding", [("quantization_channels", 256)]),
    (lambda: vv.MuLawDecoding(5), "MuLawDecoding", [("quantization_channels", 5)]),
    (lambda: vv.Resample(), "Resample",
     [("orig_freq", 16000), ("new_freq", 16000), ("resampling_method", "sinc_interpolation")]),
    (lambda: vv.Resample(44100, 8000, "kaiser_window"), "Resample",
     [("orig_freq", 44100), ("new_freq", 8000), ("resampling_method", "kaiser_window")]),
    (lambda: vv.ComplexNorm(power=1), "ComplexNorm", [("power", 1.0)]),
    (lambda: vv.TimeStretch(), "TimeStretch", [("n_freq", 201)]),
    (lambda: vv.TimeStretch(hop_length=4, fixed_rate=1.2), "TimeStretch",
     [("hop_length", 4), ("n_freq", 201), ("fixed_rate", 1.2000000476837158)]),
    (lambda: vv.Fade(), "Fade", [("fade_in_len", 0), ("fade_out_len", 0), ("fade_shape", "linear")]),
    (lambda: vv.FrequencyMasking(30), "FrequencyMasking", [("freq_mask_param", 30), ("iid_masks", False)]),
    (lambda: vv.TimeMasking(10, True), "TimeMasking", [("time_mask_param", 10), ("iid_masks", True)]),
    (lambda: vv.SlidingWindowCmn(), "SlidingWindowCmn",
     [("cmn_window", 600), ("min_cmn_window", 100), ("center", False), ("norm_vars", False)]),
    (lambda: vv.Vad(16000), "Vad", [("sample_rate", 16000)] + _floats(VAD_DEFAULTS) + _floats(VAD_TAIL)),
    (lambda: vv.Vad(8000, measure_duration=0.5, lp_lifter_freq=1e40), "Vad",
     [("sample_rate", 8000)] + _floats(VAD_DEFAULTS) + [("measure_duration", 0.5)] + _floats(VAD_TAIL[:-1])
     + [("lp_lifter_freq", float("inf"))]),
])
def test_construction_sends_keywords_in_parameter_order(torchaudio, make, name, sent):
    wrapper = make()
    assert type(wrapper) is getattr(vv, name)
    assert len(torchaudio.log) == 1
    built = torchaudio.log[0]
    args, kwargs = built.args, built.kwargs
    assert built.name == name and args == ()
    assert list(kwargs) == [k for k, _ in sent]
    for key, expected in sent:
        got = kwargs[key]
        if expected is WINDOW or expected is WKW:
            assert got is expected, key
        else:
            assert type(got) is type(expected) and got == expected, key


@pytest.mark.parametrize("make, error, argument", [
    (lambda: vv.Spectrogram(power=None), TypeError, "power"),
    (lambda: vv.Spectrogram(n_fft=400.0), TypeError, "n_fft"),
    (lambda: vv.Spectrogram(n_fft="400"), TypeError, "n_fft"),
    (lambda: vv.SlidingWindowCmn(center=1), TypeError, "center"),
    (lambda: vv.GriffinLim(rand_init=None), TypeError, "rand_init"),
    (lambda: vv.AmplitudeToDB(stype=1), TypeError, "stype"),
    (lambda: vv.MuLawEncoding(2**31), OverflowError, None),
    (lambda: vv.Vad(), TypeError, "sample_rate"),
    (lambda: vv.InverseMelScale(), TypeError, "n_stft"),
    (lambda: vv.FrequencyMasking(), TypeError, "freq_mask_param"),
    (lambda: vv.Spectrogram(bogus=1), TypeError, "bogus"),
    (lambda: vv.MuLawEncoding(1, 2), TypeError, None),
])
def test_argument_errors_come_before_any_import(no_torchaudio, make, error, argument):
    with pytest.raises(error) as info:
        make()
    if argument:
        assert f"'{argument}'" in str(info.value)


def test_missing_package_fails_only_construction(no_torchaudio):
    assert "Resample" in vv.__all__
    with pytest.raises(ModuleNotFoundError):
        vv.Resample()


def test_delegate_lookup_and_constructor_failures_pass_through(torchaudio):
    del torchaudio.Fade
    with pytest.raises(AttributeError):
        vv.Fade()
    boom = ValueError("bad rate")

    class Failing:
        def __init__(self, **kwargs):
            raise boom

    torchaudio.Resample = Failing
    with pytest.raises(ValueError) as info:
        vv.Resample(orig_freq=-1)
    assert info.value is boom


ONE_ARGUMENT_CALLS = [
    (lambda: vv.Spectrogram(), "waveform"), (lambda: vv.GriffinLim(), "specgram"),
    (lambda: vv.AmplitudeToDB(), "x"), (lambda: vv.MelScale(), "specgram"),
    (lambda: vv.InverseMelScale(201), "melspec"), (lambda: vv.MelSpectrogram(), "waveform"),
    (lambda: vv.MFCC(), "waveform"), (lambda: vv.MuLawEncoding(), "x"), (lambda: vv.MuLawDecoding(), "x_mu"),
    (lambda: vv.Resample(), "waveform"), (lambda: vv.ComplexNorm(), "complex_tensor"),
    (lambda: vv.Fade(), "waveform"), (lambda: vv.SlidingWindowCmn(), "waveform"),
    (lambda: vv.Vad(16000), "waveform"),
]


@pytest.mark.parametrize("make, parameter", ONE_ARGUMENT_CALLS)
def test_one_argument_call_passes_input_and_answer_unchanged(torchaudio, make, parameter):
    wrapper = make()
    delegate_cls = getattr(torchaudio, torchaudio.log[-1].name)
    delegate_cls.answer = answer = object()
    sample = {"entity_id": "e", "files": None}
    assert wrapper(sample) is answer
    assert wrapper(**{parameter: None}) is answer
    with pytest.raises(TypeError):
        wrapper(sample, 1)
    (first, _), (second, _) = torchaudio.log[-1].calls
    assert first[0] is sample and first == (sample,) and second == (None,)


@pytest.mark.parametrize("name, make", [
    ("FrequencyMasking", lambda: vv.FrequencyMasking(30)),
    ("TimeMasking", lambda: vv.TimeMasking(30)),
    ("TimeStretch", lambda: vv.TimeStretch()),
])
def test_two_argument_calls(torchaudio, name, make):
    wrapper = make()
    spec = object()
    with pytest.raises(TypeError):
        wrapper(spec)
    with pytest.raises(TypeError):
        wrapper(spec, "1.0")
    wrapper(spec, None)
    wrapper(spec, 0)
    wrapper(spec, 1.2)
    calls = torchaudio.log[-1].calls
    assert [len(args) for args, _ in calls] == [1, 2, 2]
    assert all(args[0] is spec for args, _ in calls)
    assert [args[1:] for args, _ in calls] == [(), (0.0,), (1.2000000476837158,)]
    assert type(calls[1][0][1]) is float


def test_keyword_call_names_and_failing_calls(torchaudio):
    decode = vv.MuLawDecoding()
    decode(x_mu=1)
    with pytest.raises(TypeError):
        decode(x=1)
    boom = KeyError("inside")
    with pytest.raises(KeyError) as info:
        decode(boom)
    assert info.value is boom
    decode(2)  # the wrapper is unaffected
    assert [args for args, _ in torchaudio.log[-1].calls] == [(1,), (boom,), (2,)]
    stretch = vv.TimeStretch()
    stretch(complex_specgrams=3, overriding_rate=None)
    assert [args for args, _ in torchaudio.log[-1].calls] == [(3,)]


SIGNATURES = {
    "Spectrogram": "(n_fft=400, win_length=None, hop_length=None, pad=0, window_fn=None, power=2.0, "
                   "normalized=False, wkwargs=None)",
    "AmplitudeToDB": "(stype=None, top_db=None)",
    "TimeStretch": "(hop_length=None, n_freq=201, fixed_rate=None)",
    "FrequencyMasking": "(freq_mask_param, iid_masks=False)",
    "Resample": "(orig_freq=16000, new_freq=16000, resampling_method=None)",
}


def test_classes_are_plain_wrappers(torchaudio):
    names = list(vv.__all__)
    assert names[-len(AUDIO):] == AUDIO
    for name, sig in SIGNATURES.items():
        assert getattr(vv, name).__text_signature__ == sig
    for name in AUDIO:
        cls = getattr(vv, name)
        assert cls.__module__ == "builtins" and not cls.__doc__
        assert callable(cls)
    wrapper = vv.Resample()
    assert not hasattr(wrapper, "delegate")
    with pytest.raises(AttributeError):
        wrapper.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (vv.Resample,), {})
