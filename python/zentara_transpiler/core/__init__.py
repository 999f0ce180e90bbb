"""The compilation core: registry, instance data, expression trees and compilation."""

# The registry, the instance data and the expression tree come first: the
# compile package imports them from here.
from .var_registry import VarRegistry, IntegerBound
from .instance_data import InstanceData
from .substitute import substitutable_expr

# The compile package imports the names above from here, so it loads after
# them; CompiledInstance is bound before the packages that read compiled
# instances load.
from . import compile
from .compile import CompiledInstance
