"""transpile_as_pubo on whole models: the parts, their options, bit numbering, errors, and the PUBO's
minimum against the model's optimum by brute force."""

import itertools

import numpy as np
import pytest

import zentara as zt
from helpers import poly_value
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.pubo import as_pubo
from zentara_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from zentara_transpiler.core.pubo.integer_coding import BinaryModel, Int2BinaryEncoderDecoder, IntegerEncoder, LogEncoder
from zentara_transpiler.core.pubo.pubo_builder import PuboBuilder

SQ, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


def choose_model():
    """Maximise 3 x0 + 2 x1 + x2 + 1.5 k: pick two of three, x0 + k <= 3, k integer in 0..3."""
    v = zt.Placeholder("v", ndim=1)
    n = v.len_at(0)
    x = zt.BinaryVar("x", shape=(n,))
    k = zt.IntegerVar("k", lower_bound=0, upper_bound=3)
    i = zt.Element("i", n)
    problem = zt.Problem("choose", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * x[i]) + 1.5 * k
    problem += zt.Constraint("pick two", zt.sum(i, x[i]) == 2)
    problem += zt.Constraint("budget", x[0] + k <= 3)
    return problem, {"v": [3, 2, 1]}


def numbering_model():
    """Integers met in the objective (a), a constraint row (b, with slack), and a penalty (c)."""
    y = zt.BinaryVar("y", shape=(2,))
    a = zt.IntegerVar("a", lower_bound=0, upper_bound=2)
    b = zt.IntegerVar("b", shape=(2,), lower_bound=1, upper_bound=4)
    c = zt.IntegerVar("c", lower_bound=0, upper_bound=1)
    t = zt.Element("t", 2)
    problem = zt.Problem("numbering")
    problem += y[0] + 2 * a
    problem += zt.Constraint("row", y[1] + b[t] <= 3, forall=t)
    problem += zt.CustomPenaltyTerm("pen", c * y[0])
    return problem, {}


@pytest.fixture(scope="module")
def choose():
    return compile_model(*choose_model())


def test_result_parts_with_defaults(choose):
    builder = transpile_as_pubo(choose)
    assert type(builder) is PuboBuilder
    assert set(builder.linear_penalty) == set(builder.penalty) == set(builder.const_norm) == {"pick two", "budget"}
    assert builder.constraint_expr is choose.problem.constraints
    assert list(builder.binary_encoder) == ["k"] and isinstance(builder.binary_encoder["k"], IntegerEncoder)
    linear = builder.linear_penalty["pick two"][()]
    assert isinstance(linear, BinaryModel) and builder.custom_penalty == {} and builder.pena_norm == {}
    # the objective is negated for a maximisation, then normalised: the largest magnitude becomes 1
    assert builder.obj_norm == 3.0
    assert max(abs(v) for v in builder.objective.coeff.values()) == 1.0
    assert all(v < 0 for v in builder.objective.coeff.values())
    assert builder.const_norm == {"pick two": {(): 1.0}, "budget": {(): 2.0}}  # constants -2 and -3 are negative
    # the compiled instance is only read
    assert choose.var_map.var_num == 4 and choose.objective.constant == 0


def test_maximisation_negates_coefficients_and_keeps_the_constant():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("max", sense=zt.ProblemSense.MAXIMIZE)
    problem += 2 * x[0] - 3 * x[1] + 5
    builder = transpile_as_pubo(compile_model(problem, {}), normalize=False)
    assert builder.objective == BinaryModel({(0,): -2, (1,): 3}, 5)
    assert builder.obj_norm == 1.0


def test_normalize_false_leaves_every_model_undivided(choose):
    builder = transpile_as_pubo(choose, normalize=False)
    assert builder.obj_norm == 1.0 and builder.const_norm == {"pick two": {(): 1.0}, "budget": {(): 1.0}}
    assert builder.linear_penalty["pick two"][()] == BinaryModel({(0,): 1, (1,): 1, (2,): 1}, -2)


def test_bit_numbering_follows_objective_rows_slack_and_penalties():
    compiled = compile_model(*numbering_model())
    # registry: y0, a, y1, b[0], b[1], c  (in substitution order)
    names = {(n, s): i for n, m in compiled.var_map.var_map.items() for s, i in m.items()}
    start = compiled.var_map.var_num
    builder = transpile_as_pubo(compiled, relax_method=SQ, normalize=False)
    enc = builder.binary_encoder["a"]
    assert list(builder.binary_encoder) == ["a", "b", "c"]
    assert all(e is enc for e in builder.binary_encoder.values())
    bits = {idx: list(coeff) for idx, (coeff, _) in enc.encoded_int.items()}
    a_bits = [(start,), (start + 1,)]  # 0..2: weights 1, 1
    row0 = [(start + 2,), (start + 3,)]  # b in 1..4: weights 1, 2
    slack0 = [(start + 4,), (start + 5,)]  # three terms: two slack bits
    row1 = [(start + 6,), (start + 7,)]
    slack1 = [(start + 8,), (start + 9,)]
    c_bits = [(start + 10,)]
    assert bits == {names["a", ()]: a_bits, names["b", (0,)]: row0, names["b", (1,)]: row1, names["c", ()]: c_bits}
    y1 = names["y", (1,)]
    for forall, row_bits, slack in (((0,), row0, slack0), ((1,), row1, slack1)):
        used = {i for key in builder.penalty["row"][forall].coeff for i in key}
        assert used == {y1} | {key[0] for key in row_bits + slack}
    assert enc.var_num == start + 11 and compiled.var_map.var_num == start
    # the same options number alike on a second call
    again = transpile_as_pubo(compiled, relax_method=SQ, normalize=False)
    assert {i: list(c) for i, (c, _) in again.binary_encoder["a"].encoded_int.items()} == bits


def test_square_penalty_false_keeps_the_row_as_linear_part(choose):
    builder = transpile_as_pubo(choose, square_penalty={"budget": False}, relax_method=SQ)
    row = builder.linear_penalty["budget"][()]
    assert builder.penalty["budget"][()] == BinaryModel({}, 0.0)
    assert isinstance(row, BinaryModel) and len(row.coeff) == 3  # x0 and k's two bits, no slack
    assert builder.binary_encoder["k"].var_num == 4 + 2  # no slack bit drawn


def test_convert_to_penalty_false_leaves_a_constraint_out():
    compiled = compile_model(*numbering_model())
    builder = transpile_as_pubo(compiled, convert_to_penalty={"row": False, "absent": True}, relax_method=SQ)
    assert builder.linear_penalty == {} and builder.penalty == {} and builder.const_norm == {}
    assert "row" in builder.constraint_expr
    assert list(builder.binary_encoder) == ["a", "c"]
    enc = builder.binary_encoder["a"]
    assert enc.var_num == compiled.var_map.var_num + 2 + 1


def test_caller_encoders_are_kept_and_the_map_is_completed():
    class One(Int2BinaryEncoderDecoder):
        def encode(self, lower, upper):
            return [upper - lower], lower

    compiled = compile_model(*numbering_model())
    one = One()
    encoders = {"b": one, "unrelated": "kept"}
    builder = transpile_as_pubo(compiled, integer_encoders=encoders)
    assert list(encoders) == ["b", "unrelated", "a", "c"]
    assert encoders["b"] is one and isinstance(encoders["a"], LogEncoder) and isinstance(encoders["c"], LogEncoder)
    enc = builder.binary_encoder["b"]
    b0 = compiled.var_map.var_map["b"][(0,)]
    assert len(enc.encoded_int[b0][0]) == 1 and list(enc.encoded_int[b0][0].values()) == [3]


def test_no_integers_leaves_the_encoder_map_alone():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("plain")
    problem += x[0] * x[1] + x[0] * x[0]
    problem += zt.Constraint("one", x[0] + x[1] == 1)
    compiled = compile_model(problem, {})
    encoders = {}
    builder = transpile_as_pubo(compiled, integer_encoders=encoders, normalize=False)
    assert encoders == {} and builder.binary_encoder == {}
    assert builder.objective == BinaryModel({(0, 1): 1, (0,): 1}, 0)  # x*x is x for a binary x


def test_empty_forall_and_penalty_rows_keep_empty_maps():
    x = zt.BinaryVar("x", shape=(3,))
    n = zt.Placeholder("n")
    t = zt.Element("t", n)
    problem = zt.Problem("empty")
    problem += x[0]
    problem += zt.Constraint("none", x[t] <= 0, forall=t)
    problem += zt.CustomPenaltyTerm("none either", x[t], forall=t)
    problem += zt.CustomPenaltyTerm("pen", 2 * x[1] + x[2])
    builder = transpile_as_pubo(compile_model(problem, {"n": 0}))
    assert builder.linear_penalty == {"none": {}} and builder.penalty == {"none": {}} and builder.const_norm == {"none": {}}
    assert builder.custom_penalty["none either"] == {} and builder.pena_norm["none either"] == {}
    assert builder.pena_norm["pen"] == {(): 2.0}
    assert builder.custom_penalty["pen"][()].coeff == {(1,): 1.0, (2,): 0.5}


def test_a_simple_constraint_is_only_in_constraint_expr():
    x = zt.BinaryVar("x", shape=(2,))
    problem = zt.Problem("simple")
    problem += x[0] + x[1]
    problem += zt.Constraint("fix", x[0] == 1)
    builder = transpile_as_pubo(compile_model(problem, {}))
    assert "fix" in builder.constraint_expr and "fix" not in builder.penalty


def test_fixed_integer_rows_still_go_through_encode(monkeypatch):
    k = zt.IntegerVar("k", lower_bound=0, upper_bound=3)
    x = zt.BinaryVar("x")
    problem = zt.Problem("fixed")
    problem += x + k
    compiled = compile_model(problem, {}, {"k": {(): 2}})
    calls = []
    original = IntegerEncoder.encode
    monkeypatch.setattr(IntegerEncoder, "encode", lambda self, c, k: calls.append(dict(c)) or original(self, c, k))
    builder = transpile_as_pubo(compiled, normalize=False)
    assert calls == [{(0,): 1}] and list(builder.binary_encoder) == ["k"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"normalize": 1}, TypeError, "normalize must be bool, not int"),
        ({"relax_method": "SquaredPenalty"}, TypeError, "relax_method must be RelaxationMethod, not str"),
        ({"integer_encoders": []}, TypeError, "Argument 'integer_encoders' has incorrect type (expected dict, got list)"),
        ({"convert_to_penalty": ()}, TypeError, "Argument 'convert_to_penalty' has incorrect type (expected dict, got tuple)"),
        ({"square_penalty": 1}, TypeError, "Argument 'square_penalty' has incorrect type (expected dict, got int)"),
        ({"other": 1}, TypeError, "transpile_as_pubo() got an unexpected keyword argument 'other'"),
    ],
)
def test_argument_errors(choose, kwargs, error, message):
    with pytest.raises(error) as info:
        transpile_as_pubo(choose, **kwargs)
    assert str(info.value) == message


def test_positional_and_compiled_problem_errors(choose):
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        transpile_as_pubo(choose, True)
    with pytest.raises(TypeError, match="^compiled_problem must be CompiledInstance, not dict$"):
        transpile_as_pubo({})


def test_unknown_labels_raise_key_errors():
    compiled = compile_model(*choose_model())
    del compiled.problem.constraints["budget"]
    with pytest.raises(KeyError, match="budget"):
        transpile_as_pubo(compiled)


def test_rebound_collaborators_are_used(choose, monkeypatch):
    seen = []
    monkeypatch.setattr(as_pubo, "_convert_to_penalty", lambda *args: seen.append(args[1]) or ("lin", "sq"))
    builder = transpile_as_pubo(choose, relax_method=SQ)
    assert seen == [SQ, SQ] and builder.penalty["budget"][()] == "sq"
    monkeypatch.setattr(as_pubo, "_convert_to_penalty", lambda *args: (1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        transpile_as_pubo(choose)


# --------------------------------------------------------------- brute force


def pubo_optimum(builder, weight, labels):
    parts = [builder.objective] + [builder.penalty[label][f] for label in labels for f in builder.penalty[label]]
    indices = sorted({i for part in parts for key in part.coeff for i in key})
    best = None
    for pattern in itertools.product((0, 1), repeat=len(indices)):
        bits = dict(zip(indices, pattern))
        value = poly_value(builder.objective, bits, strict=True) + weight * sum(
            poly_value(p, bits, strict=True) for p in parts[1:])
        if best is None or value < best[0] - 1e-12:
            best = (value, bits)
    return best[1]


def decode(builder, compiled, bits):
    values = {}
    for name, subs in compiled.var_map.var_map.items():
        for s, idx in subs.items():
            values[name, s] = bits.get(idx, 0)
    for name in builder.binary_encoder:
        enc = builder.binary_encoder[name]
        for s, idx in compiled.var_map.var_map[name].items():
            coeff, offset = enc.encoded_int[idx]
            values[name, s] = LogEncoder.decode(bits, coeff, offset)
    return values


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize(
    "method, excluded",
    [(SQ, []), (AL, ["budget"])],  # without slack, the square of an inequality row also penalises slack rows
)
def test_pubo_minimum_is_the_model_optimum(method, excluded, normalize):
    problem, data = choose_model()
    compiled = compile_model(problem, data)
    builder = transpile_as_pubo(compiled, relax_method=method, normalize=normalize,
                                convert_to_penalty={label: False for label in excluded})
    values = decode(builder, compiled, pubo_optimum(builder, 50.0, builder.penalty))
    x = [values["x", (i,)] for i in range(3)]
    k = values["k", ()]
    # the model's optimum by brute force over its own values
    best = max(
        ((3 * a + 2 * b + c + 1.5 * kk), (a, b, c, kk))
        for a, b, c in itertools.product((0, 1), repeat=3)
        for kk in range(4)
        if a + b + c == 2 and ("budget" in excluded or a + kk <= 3)
    )
    assert (*x, k) == best[1]


def test_pubo_minimum_with_an_equality_over_integers():
    """min (k - 3)^2-free objective: x0 + 2 x1 - k, with k + x0 == 2, k integer in 0..2."""
    x = zt.BinaryVar("x", shape=(2,))
    k = zt.IntegerVar("k", lower_bound=0, upper_bound=2)
    problem = zt.Problem("eq")
    problem += x[0] + 2 * x[1] - 3 * k
    problem += zt.Constraint("link", k + x[0] + x[1] == 2)
    compiled = compile_model(problem, {})
    for method in (SQ, AL):
        builder = transpile_as_pubo(compiled, relax_method=method)
        values = decode(builder, compiled, pubo_optimum(builder, 20.0, ["link"]))
        assert (values["x", (0,)], values["x", (1,)], values["k", ()]) == (0, 0, 2)
