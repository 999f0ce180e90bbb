"""PUBO transpilation: binary models, integer encoders, constraint relaxation and the driver."""

from .integer_coding import BinaryModel, Int2BinaryEncoderDecoder, LogEncoder, IntegerEncoder
from .as_pubo import RelaxationMethod, transpile_as_pubo
from .poly_flatten import higher_tree_to_binary_coeff, square_coeff
