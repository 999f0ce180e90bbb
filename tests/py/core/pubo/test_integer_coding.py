"""Integer range encoders and IntegerEncoder, the expansion of integer variables into bits."""

import itertools

import pytest

from helpers import poly_value
from zentara_transpiler.core import IntegerBound, VarRegistry
from zentara_transpiler.core.pubo.integer_coding import Int2BinaryEncoderDecoder, IntegerEncoder, LogEncoder
from zentara_transpiler.core.substitute import SubstitutedExpression


@pytest.mark.parametrize(
    "lower, upper, weights",
    [
        (0, 10, [1, 2, 4, 3]),
        (5, 5, [0]),
        (0, 1, [1]),
        (0, 2, [1, 1]),
        (2, 4, [1, 1]),
        (0, 7, [1, 2, 4]),
        (0, 8, [1, 2, 4, 1]),
        (-3, 4, [1, 2, 4]),
        (0, 100, [1, 2, 4, 8, 16, 32, 37]),
        (5, 3, [-2]),
        (0, 2**50 - 1, [2**k for k in range(50)]),
        (0, 2**50 - 2, [2**k for k in range(49)] + [2**49 - 1]),
        (0, 2**70, [2**k for k in range(70)] + [1]),
    ],
)
def test_log_encoder_weights(lower, upper, weights):
    got, offset = LogEncoder.encode(lower, upper)
    assert got == weights and all(type(w) is int for w in got)
    assert offset is lower
    assert LogEncoder().encode(lower=lower, upper=upper) == (weights, lower)
    if upper - lower <= 100:
        reached = {lower + sum(w * b for w, b in zip(weights, bits))
                   for bits in itertools.product((0, 1), repeat=len(weights))}
        assert reached == (set(range(lower, upper + 1)) if upper >= lower else {lower, upper})


def test_every_call_returns_a_new_list():
    assert LogEncoder.encode(0, 3)[0] is not LogEncoder.encode(0, 3)[0]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: LogEncoder.encode(0.0, 10), "Argument 'lower' has incorrect type (expected int, got float)"),
        (lambda: LogEncoder.encode(0, True), "Argument 'upper' has incorrect type (expected int, got bool)"),
        (lambda: LogEncoder.encode(None, 1.0), "Argument 'lower' has incorrect type (expected int, got NoneType)"),
        (lambda: LogEncoder.decode([], {}, 0), "Argument 'bit_string' has incorrect type (expected dict, got list)"),
        (lambda: LogEncoder.decode({}, None, 0), "Argument 'bit_coeff' has incorrect type (expected dict, got NoneType)"),
        (lambda: LogEncoder.decode(None, None, "x"), "must be real number, not str"),
        (lambda: LogEncoder(1), "takes exactly 1 positional argument"),
        (lambda: Int2BinaryEncoderDecoder(), "Can't instantiate abstract class Int2BinaryEncoderDecoder"),
        (lambda: type("Plain", (Int2BinaryEncoderDecoder,), {})(), "Can't instantiate abstract class Plain"),
    ],
)
def test_encoder_errors(call, message):
    with pytest.raises((TypeError, ValueError)) as info:
        call()
    assert message in str(info.value)


class Through(Int2BinaryEncoderDecoder):
    """Reaches the base class's encode, which checks its arguments and refuses."""

    def encode(self, lower, upper):
        return super().encode(lower, upper)


def test_base_encode_checks_then_raises_not_implemented():
    with pytest.raises(NotImplementedError) as info:
        Through().encode(0, 1)
    assert str(info.value) == ""
    with pytest.raises(TypeError, match="'upper'"):
        Through().encode(0, 1.5)


@pytest.mark.parametrize(
    "bit_string, bit_coeff, constant, value",
    [
        ({7: 1, 9: 1, 10: 1}, {(7,): 1, (8,): 2, (9,): 4, (10,): 3}, 5, 13.0),
        ({}, {}, 2, 2.0),
        ({}, {(): 1.5}, 0, 1.5),
        ({3: 2}, {(3, 3): 1}, 0, 4.0),
    ],
)
def test_decode(bit_string, bit_coeff, constant, value):
    for owner in (LogEncoder, Int2BinaryEncoderDecoder, LogEncoder()):
        got = owner.decode(bit_string, bit_coeff, constant)
        assert type(got) is float and got == value


@pytest.mark.parametrize("lower, upper", [(0, 10), (-3, 4), (2, 2), (0, 1), (7, 100)])
def test_decode_inverts_encode(lower, upper):
    weights, offset = LogEncoder.encode(lower, upper)
    bit_coeff = {(10 + k,): w for k, w in enumerate(weights)}
    for bits in itertools.product((0, 1), repeat=len(weights)):
        value = LogEncoder.decode({10 + k: b for k, b in enumerate(bits)}, bit_coeff, offset)
        assert lower <= value <= upper


# ------------------------------------------------------------ IntegerEncoder


def registry(**bounds):
    """A registry with a binary `b` at index 0 and one integer instance per keyword."""
    reg = VarRegistry({}, 0, {})
    reg.add_variable("b", ())
    for name, (lower, upper) in bounds.items():
        reg.add_int_variable(name, (), lower, upper)
    return reg


class Fixed(Int2BinaryEncoderDecoder):
    def __init__(self, weights, offset):
        self.weights, self.offset, self.calls = weights, offset, []

    def encode(self, lower, upper):
        self.calls.append((lower, upper))
        return self.weights, self.offset


def test_tables_and_counter_start():
    reg = registry(x=(0, 10), y=(1, 3))
    log = LogEncoder()
    enc = IntegerEncoder(reg, {"x": log, "y": log, "unused": object()})
    assert enc.bound == {1: reg.integer_bound["x"][()], 2: reg.integer_bound["y"][()]}
    assert enc.bound[1] is reg.integer_bound["x"][()]
    assert enc.encoder_decoder == {1: log, 2: log}
    assert enc.encoded_int == {} and enc.var_num == 3
    assert list(vars(enc)) == ["bound", "encoder_decoder", "encoded_int", "var_num"]


def test_first_meeting_numbers_the_bits_and_later_ones_reuse_them():
    reg = registry(x=(0, 10))
    enc = IntegerEncoder(reg, {"x": LogEncoder()})
    enc.var_num = 10
    coeff, constant = enc.encode({(1,): 2}, 0)
    assert enc.var_num == 14 and constant == 0.0 and type(constant) is float
    assert coeff == {(10,): 2, (11,): 4, (12,): 8, (13,): 6}
    again, _ = enc.encode({(1,): 1, (0,): 3}, 1)
    assert enc.var_num == 14 and set(again) == {(10,), (11,), (12,), (13,), (0,)}
    assert list(enc.encoded_int) == [1]
    expansion = enc.encode_method(1)
    assert isinstance(expansion, SubstitutedExpression) and expansion.constant == 0
    assert expansion.coeff == {(10,): 1, (11,): 2, (12,): 4, (13,): 3}


@pytest.mark.parametrize(
    "coeff",
    [
        {(0, 1): 3},  # binary then integer
        {(1, 0): 3},  # integer then binary
        {(1, 1): 2},  # an integer squared: its bits numbered once, multiplied in twice
        {(0,): 1.5, (0, 1): -2, (): 4, (1,): 0.5},
        {(1, 0, 1): 1},
    ],
)
def test_encode_keeps_the_value_for_every_assignment(coeff):
    reg = registry(x=(2, 6))
    enc = IntegerEncoder(reg, {"x": LogEncoder()})
    constant = 0.25
    encoded, new_constant = enc.encode(coeff, constant)
    assert enc.var_num == 2 + 3
    weights, offset = LogEncoder.encode(2, 6)
    for b, *bits in itertools.product((0, 1), repeat=4):
        x = offset + sum(w * v for w, v in zip(weights, bits))
        expected = poly_value((coeff, constant), {0: b, 1: x})
        got = poly_value((encoded, new_constant), {0: b, **{2 + k: v for k, v in enumerate(bits)}})
        assert got == pytest.approx(expected)


def test_binary_factors_are_gathered_apart_from_the_integer_ones():
    enc = IntegerEncoder(registry(x=(0, 1)), {"x": Fixed([5], 0)})
    assert enc.encode({(0, 1): 3}, 0) == ({(0, 2): 15}, 0.0)
    assert enc.encode({(1, 0): 3}, 0) == ({(0, 2): 15}, 0.0)


@pytest.mark.parametrize("order", [0, 1])
def test_a_plain_term_and_an_offset_meet_under_one_key(order):
    enc = IntegerEncoder(registry(x=(0, 1)), {"x": Fixed([1], 7)})
    items = [((0,), 1), ((0, 1), 2)]
    coeff = dict(items if order == 0 else items[::-1])
    encoded, _ = enc.encode(coeff, 0)
    assert encoded[(0,)] == 1 + 2 * 7 and encoded[(0, 2)] == 2


def test_registry_without_integers_returns_the_same_entries():
    enc = IntegerEncoder(registry(), {})
    coeff = {(3, 1): 2, (0,): 1.5, (): 4}
    out, constant = enc.encode(coeff, 3)
    assert out == coeff and list(out) == list(coeff) and out is not coeff
    assert constant == 3.0 and type(constant) is float and enc.var_num == 1
    assert enc.encode({}, 3) == ({}, 3.0)


def test_bounds_are_truncated_and_empty_weights_take_no_bits():
    reg = VarRegistry({}, 0, {})
    reg.add_int_variable("x", (), 0.9, 10.7)
    reg.add_int_variable("y", (), -2.5, 3)
    fx, fy = Fixed([1, 2], 0), Fixed([], 4)
    enc = IntegerEncoder(reg, {"x": fx, "y": fy})
    coeff, constant = enc.encode({(0,): 1, (1,): 2}, 0)
    assert fx.calls == [(0, 10)] and fy.calls == [(-2, 3)]
    assert coeff == {(2,): 1, (3,): 2} and constant == 8.0 and enc.var_num == 4


def test_bit_indices_pass_through_as_binary_factors():
    enc = IntegerEncoder(registry(x=(0, 3)), {"x": LogEncoder()})
    first, k = enc.encode({(1,): 1}, 0)
    assert enc.encode(first, k) == (first, k)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda reg: IntegerEncoder(reg, None), TypeError, "Argument 'encoder_decoder'"),
        (lambda reg: IntegerEncoder(reg, {}), KeyError, "'x'"),
        (lambda reg: IntegerEncoder(reg, {"x": LogEncoder()}).encode([], 0), TypeError, "Argument 'coeff'"),
        (lambda reg: IntegerEncoder(reg, {"x": LogEncoder()}).encode(None, "z"), TypeError, "must be real number"),
        (lambda reg: IntegerEncoder(reg, {"x": LogEncoder()}).encode_method(0), KeyError, "0"),
    ],
)
def test_integer_encoder_errors(make, error, message):
    reg = VarRegistry({}, 0, {})
    reg.add_variable("b", ())
    reg.add_int_variable("x", (), 0, 3)
    with pytest.raises(error, match=message):
        make(reg)


@pytest.mark.parametrize(
    "result, message",
    [
        (([1], 0, 1), "too many values to unpack"),
        (([1],), "need more than 1 value to unpack"),
    ],
)
def test_an_encoder_result_that_is_no_pair_numbers_nothing(result, message):
    enc = IntegerEncoder(registry(x=(0, 3)), {"x": Fixed(None, None)})
    enc.encoder_decoder[1].encode = lambda lower, upper: result
    with pytest.raises(ValueError, match=message):
        enc.encode({(1,): 1}, 0)
    assert enc.var_num == 2 and enc.encoded_int == {}


@pytest.mark.parametrize("lower", [float("inf"), float("nan"), "one"])
def test_a_bound_int_refuses_passes_through(lower):
    reg = VarRegistry({}, 0, {})
    reg.add_int_variable("x", (), lower, 3)
    enc = IntegerEncoder(reg, {"x": LogEncoder()})
    with pytest.raises((OverflowError, ValueError)):
        enc.encode({(0,): 1}, 0)
    assert enc.var_num == 1 and enc.encoded_int == {}


@pytest.mark.parametrize(
    "coeff",
    [
        {(0, 1): 3, (1,): 2, (0,): -1, (): 5},
        {(1, 2): 1.5, (1, 1): -2, (0, 2): 0.25, (2,): 0},
        {(0, 1, 2): 2, (2, 0): 1, (1,): 0.0},
        {(1,): 0, (0, 1): 0, (2, 2, 2): 1},
    ],
)
def test_native_route_equals_reduced_encode(coeff):
    """subs_ir_to_binary with an encoder's own encode gives binary_multiply_reduction(encode(...))."""
    from zentara_transpiler.core.pubo.binary_encode import binary_multiply_reduction, subs_ir_to_binary

    def make():
        reg = VarRegistry({}, 0, {})
        reg.add_variable("b", ())
        reg.add_int_variable("x", (), 1, 4)
        reg.add_int_variable("y", (), -1, 1)
        return IntegerEncoder(reg, {"x": LogEncoder(), "y": Fixed([2, 3], 1)})

    native_enc, dict_enc = make(), make()
    model = subs_ir_to_binary(SubstitutedExpression(dict(coeff), 0.5), native_enc.encode)
    expected_coeff, expected_constant = dict_enc.encode(dict(SubstitutedExpression(dict(coeff), 0.5).coeff), 0.5)
    expected = binary_multiply_reduction(expected_coeff)
    assert native_enc.var_num == dict_enc.var_num
    assert {i: list(c) for i, (c, _) in native_enc.encoded_int.items()} == {
        i: list(c) for i, (c, _) in dict_enc.encoded_int.items()}
    assert model.constant == pytest.approx(expected_constant)
    assert {frozenset(k): v for k, v in model.coeff.items()} == pytest.approx(
        {frozenset(k): v for k, v in expected.items()})


@pytest.mark.parametrize("how", ["subclass", "instance", "class"])
def test_a_replaced_log_encoder_encode_is_called(how, monkeypatch):
    calls = []

    def encode(lower, upper):
        calls.append((lower, upper))
        return [7], lower

    if how == "subclass":
        coder = type("Mine", (LogEncoder,), {"encode": classmethod(lambda cls, lower, upper: encode(lower, upper))})()
    elif how == "instance":
        coder = LogEncoder()
        coder.encode = encode
    else:
        coder = LogEncoder()
        monkeypatch.setattr(LogEncoder, "encode", classmethod(lambda cls, lower, upper: encode(lower, upper)))
    from zentara_transpiler.core.pubo.binary_encode import subs_ir_to_binary

    enc = IntegerEncoder(registry(x=(1, 4)), {"x": coder})
    model = subs_ir_to_binary(SubstitutedExpression({(1,): 1}, 0), enc.encode)
    assert calls == [(1, 4)] and model.coeff == {(2,): 7} and model.constant == 1.0
