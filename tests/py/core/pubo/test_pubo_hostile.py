"""Hostile inputs to the PUBO stage: callbacks and indices that change what is being read."""

import pytest

from zentara_transpiler.core import VarRegistry
from zentara_transpiler.core.pubo.as_pubo import _square_coeff
from zentara_transpiler.core.pubo.binary_encode import binary_multiply_reduction, subs_ir_to_binary
from zentara_transpiler.core.pubo.integer_coding import BinaryModel, Int2BinaryEncoderDecoder, IntegerEncoder
from zentara_transpiler.core.pubo.poly_flatten import square_coeff
from zentara_transpiler.core.substitute import SubstitutedExpression


class Grower:
    """An index that adds entries to the dict it is read from."""

    def __init__(self, target, value):
        self.target, self.value = target, value

    def __index__(self):
        for k in range(50):
            self.target[(1000 + k,)] = 1
        return self.value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("fn", [binary_multiply_reduction, lambda c: square_coeff(c, 1), lambda c: _square_coeff(c, 1),
                                lambda c: BinaryModel(c, 0).normalize()])
def test_an_index_that_grows_the_map_being_read(fn):
    coeff = {}
    coeff[(Grower(coeff, 3),)] = 2.0
    coeff[(4,)] = 1.0
    fn(coeff)  # reads a snapshot: no crash, whatever the result


def test_an_encoder_that_changes_the_expression_being_encoded():
    expr = SubstitutedExpression({(0,): 1, (0, 1): 2, (1,): 3}, 0)

    class Meddler(Int2BinaryEncoderDecoder):
        def encode(self, lower, upper):
            expr.add(SubstitutedExpression({(k, 9): 1 for k in range(200)}, 5))
            return [1, 2], 0

    reg = VarRegistry({}, 0, {})
    reg.add_variable("b", ())
    reg.add_int_variable("x", (), 0, 3)
    model = subs_ir_to_binary(expr, IntegerEncoder(reg, {"x": Meddler()}).encode)
    assert model.coeff == {(0,): 1, (0, 2): 2, (0, 3): 4, (2,): 3, (3,): 6}


def test_non_integer_indices_are_refused():
    with pytest.raises(TypeError):
        binary_multiply_reduction({("a",): 1})
    with pytest.raises(TypeError):
        square_coeff({(1.5,): 1}, 0)
