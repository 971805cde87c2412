"""The result classes as Python sees them."""

import inspect

import pytest

import veskara

# name: (attributes in order, text signature or None)
CLASSES = {
    "IntensityTracingResult": (["bin_file", "data_file", "time_tagger_file"], None),
    "SpectroscopyResult": (["data_file", "bin_file", "time_tagger_file"], None),
    "IntensityData": (["index", "data"], "(index, data)"),
    "PostProcessingFCSInput": (["correlations", "bin_width_us", "acquisition_time_us", "intensities"], None),
    "GtCorrelationResult": (["lag_index", "g2_correlations"], "(lag_index, g2_correlations)"),
    "DetectedConnectionsOutput": (
        ["sma_channels", "usb_channels", "sma_frame", "usb_frame", "sma_line", "usb_line", "sma_pixel",
         "usb_pixel", "sma_laser_sync_in", "usb_laser_sync_in", "usb_laser_sync_out"],
        None,
    ),
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(veskara, name)
    attributes, signature = CLASSES[name]
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    descriptors = [k for k, v in cls.__dict__.items() if inspect.isgetsetdescriptor(v)]
    assert descriptors == attributes
    assert all(cls.__dict__[a].__doc__ == "" for a in attributes)
    assert not any(callable(v) and not k.startswith("__") for k, v in cls.__dict__.items())
    if signature is None:
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == "No constructor defined"
    else:
        assert cls.__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_intensity_data_reads_fresh_copies():
    d = veskara.IntensityData(3, [1, 2])
    first = d.data
    first.append(5)
    assert d.data == [1, 2]
    assert d.data is not d.data
    assert (d.index, type(d.index)) == (3, int)


def test_objects_are_read_only_and_compare_by_identity():
    d = veskara.IntensityData(index=1, data=[])
    twin = veskara.IntensityData(1, [])
    assert d == d and d != twin
    assert hash(d) != hash(twin)
    for action in (lambda: setattr(d, "index", 2), lambda: delattr(d, "data"), lambda: setattr(d, "extra", 1)):
        with pytest.raises(AttributeError):
            action()
    assert not hasattr(d, "__dict__")
    # Another class of the same layout must not take over the record.
    with pytest.raises(TypeError):
        d.__class__ = veskara.GtCorrelationResult
    assert (d.index, d.data) == (1, [])


def test_constructor_reached_through_the_type():
    d = veskara.IntensityData(1, [2])
    again = type(d)(4, [5])
    assert (again.index, again.data) == (4, [5])


def test_correlation_result_rebuilt_from_its_own_values():
    g = veskara.GtCorrelationResult([0, 1, 2], [])
    copy = veskara.GtCorrelationResult(g.lag_index, g.g2_correlations)
    assert (copy.lag_index, copy.g2_correlations) == ([0, 1, 2], [])
    assert copy != g
