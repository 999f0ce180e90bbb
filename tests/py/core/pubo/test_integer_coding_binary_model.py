"""BinaryModel: the record form and normalisation in place."""

import dataclasses

import numpy as np
import pytest

from zentara_transpiler.core.pubo.integer_coding import BinaryModel


@pytest.mark.parametrize(
    "coeff, constant, factor, norm, values, new_constant",
    [
        ({(0,): 2.0, (1,): -4.0}, 1.0, None, 4.0, [0.5, -1.0], 0.25),
        ({(0,): 1.0}, 4.0, None, 4.0, [0.25], 1.0),  # a positive constant above every magnitude sets the norm
        ({(0,): 2.0}, -10.0, None, 2.0, [1.0], -5.0),  # a negative constant never does
        ({(0,): 2.0}, 2.0, None, 2.0, [1.0], 1.0),  # equal values take the constant
        ({(0, 1): 3.0}, 1.0, 2.0, 2.0, [1.5], 0.5),
        ({(0, 1): 3.0}, 1.0, -2.0, -2.0, [-1.5], -0.5),
        ({(0, 1): 3.0}, 1.0, "2", 2.0, [1.5], 0.5),  # a text that spells a number
        ({(0,): 2, (1,): 4}, 0, None, 4.0, [0.5, 1.0], 0.0),
        ({(0,): np.float64(3.0), (1,): np.int64(-6)}, 1, None, 6.0, [0.5, -1.0], 1 / 6),
        ({(0,): 2**70, (1,): 1}, 0, None, float(2**70), [1.0, 2.0**-70], 0.0),  # numpy's object path
    ],
)
def test_normalize_divides_by_the_norm(coeff, constant, factor, norm, values, new_constant):
    model = BinaryModel(coeff, constant)
    got = model.normalize() if factor is None else model.normalize(factor)
    assert type(got) is float and got == norm
    assert list(model.coeff) == list(coeff)
    assert all(type(v) is np.float64 for v in model.coeff.values())
    assert list(model.coeff.values()) == pytest.approx(values)
    assert model.constant == pytest.approx(new_constant)
    assert model.coeff is not coeff and list(coeff.values()) == list(BinaryModel(coeff, 0).coeff.values())


@pytest.mark.parametrize(
    "coeff, constant, factor",
    [
        ({}, 3.0, None),
        ({}, 3.0, 2.0),
        ({(0,): 0.0, (1,): 0.0}, -1.0, None),
        ({(0,): 5.0}, 1.0, 0),
        ({(0,): 5.0}, 1.0, 0.0),
    ],
)
def test_normalize_leaves_the_model_when_the_norm_is_zero(coeff, constant, factor):
    model = BinaryModel(coeff, constant)
    assert model.normalize(factor=factor) == 0.0
    assert model.coeff is coeff and model.constant == constant


def test_normalize_twice_returns_one_and_keeps_the_values():
    model = BinaryModel({(0,): 3.0, (2,): -6.0}, 2.0)
    model.normalize()
    before = dict(model.coeff), model.constant
    assert model.normalize() == 1.0
    assert (dict(model.coeff), model.constant) == before


@pytest.mark.parametrize(
    "model, args, error",
    [
        (BinaryModel({(0,): 1.0}, 0.0), ("x",), ValueError),
        (BinaryModel({(0,): 1.0}, 0.0), ([],), TypeError),
        (BinaryModel(5, 0.0), (), TypeError),  # no length
        (BinaryModel({(0,): 1.0}, "a"), (), TypeError),  # constant not comparable
        (BinaryModel({(0,): 1.0}, 0.0), (1.0, 2.0), TypeError),
    ],
)
def test_normalize_errors_leave_the_model_unchanged(model, args, error):
    coeff, constant = model.coeff, model.constant
    with pytest.raises(error):
        model.normalize(*args)
    assert model.coeff is coeff and model.constant is constant


def test_record_form():
    assert dataclasses.is_dataclass(BinaryModel)
    assert [f.name for f in dataclasses.fields(BinaryModel)] == ["coeff", "constant"]
    assert BinaryModel.__annotations__ == {"coeff": "dict[tuple[int, ...], float]", "constant": "float"}
    assert BinaryModel({(0,): 1.0}, 0.0) == BinaryModel(coeff={(0,): 1.0}, constant=0.0)
    assert BinaryModel({}, 0.0) != ({}, 0.0)
    assert repr(BinaryModel({(0,): 1.0}, 2)) == "BinaryModel(coeff={(0,): 1.0}, constant=2)"
    with pytest.raises(TypeError):
        {BinaryModel({}, 0.0)}
    with pytest.raises(TypeError):
        BinaryModel({})


@pytest.mark.parametrize("values", [[0.1, -0.7, 1e-300, 3.3], [1.0, float("inf")], [float("nan"), 2.0], [-0.0, 5e307, 7]])
def test_normalized_values_are_numpys_own_quotients(values):
    coeff = {(i,): v for i, v in enumerate(values)}
    model = BinaryModel(dict(coeff), 0.5)
    norm = model.normalize()
    with np.errstate(invalid="ignore"):
        expected = np.array(values, dtype=np.float64) / norm
    got = list(model.coeff.values())
    assert all(type(v) is np.float64 for v in got)
    assert np.array(got).tobytes() == expected.tobytes()
