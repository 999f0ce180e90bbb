"""InstanceData: placeholder values, fixed variables and current element values."""

import re

import numpy as np
import pytest

import zentara_transpiler.core as core
from zentara_transpiler.core.instance_data import InstanceData
from zentara_transpiler.exceptions import SubstituteError

CUBE = np.arange(24).reshape(2, 3, 4)


def object_array(*entries):
    """A one-dimensional array of objects holding the given entries (lists, arrays) as they are."""
    out = np.empty(len(entries), dtype=object)
    for k, entry in enumerate(entries):
        out[k] = entry
    return out


VALUES = {
    "n": 3,
    "f": 2.5,
    "rows": [[1, 2, 3], [4, 5]],
    "pairs": ((1, 2), (3, (4, 5))),
    "cube": CUBE,
    "f32": np.array([1.5, 2.5], dtype=np.float32),
    "u64": np.array([2**63 + 5], dtype=np.uint64),
    "big_endian": np.array([1, 2], dtype=">i4"),
    "strided": np.arange(12).reshape(3, 4)[:, ::2],
    "objects": np.array([1, "x"], dtype=object),
    "arrays": [np.array([1, 2]), np.array([3])],
    "np_int": np.int64(7),
    "np_float": np.float32(0.5),
    "zero_d": np.array(5),
    "empty": [],
    "ragged_objects": object_array([1, 2], [3]),
    "even_objects": object_array([1, 2], np.array([3, 4])),
}


@pytest.fixture
def data():
    return InstanceData(VALUES, {}, list(VALUES))


# ---------------------------------------------------------------------------
# Construction and attributes
# ---------------------------------------------------------------------------


def test_the_core_package_offers_the_class():
    assert core.InstanceData is InstanceData


def test_construction_with_and_without_indices():
    fixed = {"x": {(): 1}}
    indices = {"i": 2}
    given = InstanceData({"n": 1}, fixed, ["n"], indices=indices)
    assert given.fixed_variables is fixed and given.indices is indices
    by_keyword = InstanceData(instance={"n": 1}, fixed_variables=fixed, ph_names=["n"], indices=indices)
    assert by_keyword.indices is indices and by_keyword.get_value("n", ()) == 1
    first, second = InstanceData({}, {}, []), InstanceData({}, {}, [])
    # Without indices each instance gets a writable map of its own.
    first.indices["i"] = 1
    assert first.indices == {"i": 1} and second.indices == {}


def test_indices_and_fixed_variables_are_assignable():
    data = InstanceData({}, {}, [])
    fixed, indices = {"y": {(0,): 2}}, {"j": 4}
    data.fixed_variables = fixed
    data.indices = indices
    assert data.fixed_variables is fixed and data.indices is indices


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: InstanceData({}, {}), "InstanceData() takes at least 3 positional arguments (2 given)"),
        (lambda: InstanceData({}, {}, [], {}, 1), "InstanceData() takes at most 4 positional arguments (5 given)"),
        (lambda: InstanceData({}, {}, [], index={}), "InstanceData() got an unexpected keyword argument 'index'"),
        (lambda: InstanceData({}, {}, []).get_value("n"), "get_value() takes exactly 3 positional arguments (2 given)"),
        (lambda: InstanceData({}, {}, []).get_value("n", (), 0),
         "get_value() takes exactly 3 positional arguments (4 given)"),
        (lambda: InstanceData({}, {}, []).get_length("n", ()),
         "get_length() takes exactly 4 positional arguments (3 given)"),
        (lambda: InstanceData({}, {}, []).get_length("n", (), 0, dim=0),
         "get_length() got an unexpected keyword argument 'dim'"),
        (lambda: InstanceData({}, {}, []).get_value("n", (), name="n"),
         "get_value() got multiple values for keyword argument 'name'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# get_value
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, subscripts, expected",
    [
        ("n", (), 3),
        ("f", (), 2.5),
        ("rows", (0, 2), 3),
        ("rows", (1, 1), 5),
        ("rows", (1,), [4, 5]),
        ("pairs", (1, 1, 0), 4),
        ("cube", (1, 2, 3), 23),
        ("cube", (0, 1, 0), 4),
        ("f32", (1,), 2.5),
        ("u64", (0,), 2**63 + 5),
        ("big_endian", (1,), 2),
        ("strided", (2, 1), 10),
        ("objects", (1,), "x"),
        ("arrays", (0, 1), 2),
        ("arrays", (1, 0), 3),
        ("np_int", (), 7),
        ("np_float", (), 0.5),
        ("zero_d", (), 5),
        ("ragged_objects", (1, 0), 3),
        ("even_objects", (1, 1), 4),
    ],
)
def test_get_value(data, name, subscripts, expected):
    value = data.get_value(name, subscripts)
    assert value == expected and type(value) is type(expected)


def test_a_partial_read_is_the_value_itself_not_a_copy(data):
    assert data.get_value("rows", ()) is VALUES["rows"]
    assert data.get_value("cube", ()) is CUBE
    assert data.get_value("rows", (1,)) is VALUES["rows"][1]
    row = data.get_value("cube", (1,))
    assert row.shape == (3, 4) and np.shares_memory(row, CUBE)
    assert data.get_value("arrays", (0,)) is VALUES["arrays"][0]
    assert data.get_value("ragged_objects", (0,)) is VALUES["ragged_objects"][0]


def test_subscripts_as_any_sequence_of_integers_and_arguments_by_keyword(data):
    assert data.get_value("rows", [1, np.int64(0)]) == 4
    assert data.get_value(name="cube", subscripts=(np.int32(1), 0, 1)) == 13
    with pytest.raises(TypeError):
        data.get_value("rows", (0.0,))


def subs_text(subscripts):
    return re.escape(repr(tuple(subscripts)))


@pytest.mark.parametrize(
    "name, subscripts",
    [
        ("rows", (2,)),
        ("rows", (1, 2)),
        ("rows", (-1,)),
        ("rows", (0, -1)),
        ("cube", (2, 0, 0)),
        ("cube", (1, 3, 0)),
        ("cube", (0, 0, -1)),
        ("cube", (-1,)),
        ("arrays", (1, 1)),
        ("empty", (0,)),
        ("ragged_objects", (1, 1)),
        ("ragged_objects", (2, 0)),
    ],
)
def test_subscripts_out_of_range_name_the_placeholder_and_subscripts(data, name, subscripts):
    with pytest.raises(SubstituteError, match=f"{subs_text(subscripts)} are out of range for placeholder `{name}`"):
        data.get_value(name, subscripts)


@pytest.mark.parametrize(
    "name, subscripts",
    [("n", (0,)), ("rows", (0, 0, 0)), ("cube", (0, 0, 0, 0)), ("zero_d", (0,)), ("arrays", (0, 0, 0)),
     ("np_int", (0,)), ("ragged_objects", (0, 0, 0)), ("f32", (0, 0))],
)
def test_subscripts_deeper_than_the_value_name_the_placeholder_and_subscripts(data, name, subscripts):
    with pytest.raises(SubstituteError, match=f"{subs_text(subscripts)} go deeper than the value of placeholder `{name}`"):
        data.get_value(name, subscripts)


@pytest.mark.parametrize("subscripts", [(), (1, 2)])
def test_a_placeholder_without_value_is_named_with_the_subscripts(data, subscripts):
    with pytest.raises(SubstituteError) as info:
        data.get_value("absent", subscripts)
    text = str(info.value)
    assert "`absent` has no value" in text
    assert (repr(subscripts) in text) == bool(subscripts)
    with pytest.raises(SubstituteError, match="`absent` has no value"):
        data.get_length("absent", subscripts, 0)


def test_the_instance_may_be_any_mapping():
    class Values(dict):
        def __missing__(self, key):
            raise KeyError(key)

    data = InstanceData(Values(w=[1, 2]), {}, ["w"])
    assert data.get_value("w", (1,)) == 2
    with pytest.raises(SubstituteError, match="`v` has no value"):
        data.get_value("v", ())


# ---------------------------------------------------------------------------
# get_length
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, subscripts, axis, expected",
    [
        ("rows", (), 0, 2),
        ("rows", (0,), 0, 3),
        ("rows", (1,), 0, 2),
        ("pairs", (), 1, 2),
        ("cube", (), 0, 2),
        ("cube", (), 1, 3),
        ("cube", (), 2, 4),
        ("cube", (1,), 0, 3),
        ("cube", (1,), 1, 4),
        ("cube", (1, 2), 0, 4),
        ("strided", (), 1, 2),
        ("arrays", (), 0, 2),
        ("arrays", (1,), 0, 1),
        ("empty", (), 0, 0),
        ("ragged_objects", (), 0, 2),
        ("ragged_objects", (1,), 0, 1),
        ("even_objects", (), 1, 2),
        ("even_objects", (1,), 0, 2),
    ],
)
def test_get_length(data, name, subscripts, axis, expected):
    assert data.get_length(name, subscripts, axis) == expected
    assert data.get_length(name, subscripts, axis=axis) == expected
    assert data.get_length(name=name, subscripts=subscripts, axis=np.int64(axis)) == expected


@pytest.mark.parametrize(
    "name, subscripts, axis",
    [
        ("n", (), 0),
        ("zero_d", (), 0),
        ("rows", (), 1),  # rows of different lengths have no common length
        ("arrays", (), 1),
        ("rows", (0,), 1),
        ("cube", (), 3),
        ("cube", (1, 2), 1),
        ("cube", (), -1),
        ("empty", (), 1),
        ("ragged_objects", (), 1),
        ("even_objects", (), 2),
        ("cube", (1, 2, 3), 0),
    ],
)
def test_an_axis_beyond_the_value_names_the_placeholder_and_subscripts(data, name, subscripts, axis):
    with pytest.raises(SubstituteError, match=f"`{name}` at subscripts {subs_text(subscripts)} has no axis {axis}"):
        data.get_length(name, subscripts, axis)


@pytest.mark.parametrize(
    "name, subscripts, error",
    [("rows", (2,), "are out of range"), ("cube", (2,), "are out of range"), ("cube", (0, -1), "are out of range"),
     ("rows", (0, 0, 0), "go deeper"), ("cube", (0, 0, 0, 0), "go deeper")],
)
def test_get_length_checks_its_subscripts(data, name, subscripts, error):
    with pytest.raises(SubstituteError, match=f"{subs_text(subscripts)} {error}"):
        data.get_length(name, subscripts, 0)
