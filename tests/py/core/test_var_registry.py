import dataclasses

import pytest
from hypothesis import given, strategies as st

from zentara_transpiler.core import IntegerBound, VarRegistry
from zentara_transpiler.core import var_registry as module
from zentara_transpiler.exceptions import SubstituteError


def empty():
    return VarRegistry({}, 0, {})


def test_indices_are_dense_across_labels_in_first_registration_order():
    reg = empty()
    got = [reg.add_variable("x", (0,)), reg.add_variable("y", ()), reg.add_variable("x", (1,)),
           reg.add_variable(label="x", subscripts=(0,))]
    assert got == [0, 1, 2, 0]
    assert reg.var_num == 3
    assert reg.var_map == {"x": {(0,): 0, (1,): 2}, "y": {(): 1}}
    assert list(reg.var_map) == ["x", "y"]
    assert list(reg.var_map["x"]) == [(0,), (1,)]


def test_first_subscript_tuple_object_is_kept_as_key():
    reg = empty()
    key = (3,)
    reg.add_variable("x", key)
    reg.add_variable("x", (3,))
    assert next(iter(reg.var_map["x"])) is key


def test_integer_bounds_are_replaced_by_the_last_registration():
    reg = empty()
    assert reg.add_int_variable("n", (), 0, 5) == 0
    assert reg.add_int_variable("n", (), lower=1, upper=4) == 0
    assert reg.integer_bound == {"n": {(): IntegerBound(lower=1, upper=4)}}
    assert reg.var_num == 1


def test_binary_instance_gains_a_bound_and_keeps_its_index():
    reg = empty()
    reg.add_variable("a", ())
    assert reg.add_variable("b", (2,)) == 1
    assert reg.add_int_variable("b", (2,), 0, 3) == 1
    assert reg.integer_bound == {"b": {(2,): IntegerBound(0, 3)}}


def test_add_int_variable_goes_through_an_overridden_add_variable():
    calls = []

    class Counting(VarRegistry):
        def add_variable(self, label, subscripts):
            calls.append((label, subscripts))
            return super().add_variable(label, subscripts)

    reg = Counting({}, 0, {})
    assert reg.add_int_variable("n", (1,), 0, 9) == 0
    assert calls == [("n", (1,))]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.add_variable("x", [0]),
         "Argument 'subscripts' has incorrect type (expected tuple, got list)"),
        (lambda r: r.add_variable(1, [0]), "Argument 'label' has incorrect type (expected str, got int)"),
        (lambda r: r.add_variable(None, ()), "Argument 'label' has incorrect type (expected str, got NoneType)"),
        (lambda r: r.add_variable("x"), "add_variable() takes exactly 3 positional arguments (2 given)"),
        (lambda r: r.add_variable("x", (), 1), "add_variable() takes exactly 3 positional arguments (4 given)"),
        (lambda r: r.add_variable(subscripts=()), "add_variable() takes exactly 3 positional arguments (1 given)"),
        (lambda r: r.add_variable("x", (), scope=1), "add_variable() got an unexpected keyword argument 'scope'"),
        (lambda r: r.add_variable("x", (), label="y"),
         "add_variable() got multiple values for keyword argument 'label'"),
        (lambda r: r.add_int_variable("x", (), 0), "add_int_variable() takes exactly 5 positional arguments (4 given)"),
        (lambda r: r.to_serializable(1), "to_serializable() takes exactly 1 positional argument (2 given)"),
        (lambda r: VarRegistry.from_serializable(), "from_serializable() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_argument_errors_use_the_interpreters_texts_and_change_nothing(call, message):
    reg = empty()
    with pytest.raises(TypeError) as info:
        call(reg)
    assert str(info.value) == message
    assert reg == empty()


class SubTuple(tuple):
    pass


def test_subclass_of_tuple_is_refused():
    with pytest.raises(TypeError, match=r"expected tuple, got SubTuple"):
        empty().add_variable("x", SubTuple((0,)))


def test_unhashable_subscripts_fail_at_the_lookup():
    reg = empty()
    with pytest.raises(TypeError, match="unhashable"):
        reg.add_int_variable("x", ([0],), 0, 1)


def test_non_int_count_is_reported_after_the_store():
    reg = VarRegistry({}, 0.0, {})
    with pytest.raises(TypeError, match=r"^Expected int, got float$"):
        reg.add_variable("x", ())
    assert reg.var_map == {"x": {(): 0.0}}
    assert reg.var_num == 1.0


def test_records_are_plain_dataclasses():
    assert [f.name for f in dataclasses.fields(VarRegistry)] == ["var_map", "var_num", "integer_bound"]
    assert VarRegistry.__annotations__ == {
        "var_map": "dict[str, dict[tuple[int, ...], int]]",
        "var_num": "int",
        "integer_bound": "dict[str, dict[tuple[int, ...], IntegerBound]]",
    }
    assert IntegerBound.__annotations__ == {"lower": "int | float", "upper": "int | float"}
    assert repr(IntegerBound(lower=0, upper=5)) == "IntegerBound(lower=0, upper=5)"
    assert repr(VarRegistry({"x": {(): 0}}, 1, {})) == "VarRegistry(var_map={'x': {(): 0}}, var_num=1, integer_bound={})"
    with pytest.raises(TypeError, match="unhashable"):
        hash(IntegerBound(0, 1))
    for cls in (VarRegistry, IntegerBound):
        assert cls.__module__ == "zentara_transpiler.core.var_registry"
        assert cls.__qualname__ == cls.__name__
        assert getattr(module, cls.__name__) is cls


# --- serialised form ------------------------------------------------------


def test_serialised_form_keeps_tuples_order_and_registry_objects():
    reg = empty()
    reg.add_variable("x", (0, 0))
    reg.add_int_variable("n", (), 0, 7)
    reg.add_variable("x", (0, 1))
    data = reg.to_serializable()
    assert list(data) == ["class", "var_map", "var_num", "integer_bound"]
    assert data == {
        "class": "VarRegistry",
        "var_map": {"x": {"subscripts": [(0, 0), (0, 1)], "index": [0, 2]}, "n": {"subscripts": [()], "index": [1]}},
        "var_num": 3,
        "integer_bound": {"n": {"subscripts": [()], "bound": [{"lower": 0, "upper": 7}]}},
    }
    assert data["var_map"]["x"]["subscripts"][0] is next(iter(reg.var_map["x"]))


def test_empty_registry_round_trips():
    data = empty().to_serializable()
    assert data == {"class": "VarRegistry", "var_map": {}, "var_num": 0, "integer_bound": {}}
    assert VarRegistry.from_serializable(data) == empty()


registrations = st.lists(
    st.tuples(st.sampled_from(["x", "y", "z"]), st.tuples(st.integers(0, 3)) | st.just(()), st.booleans()),
    max_size=30,
)


@given(registrations)
def test_any_registry_built_by_registrations_round_trips_in_order(steps):
    reg = empty()
    for label, subs, integer in steps:
        if integer:
            reg.add_int_variable(label, subs, 0, len(subs) + 1)
        else:
            reg.add_variable(label, subs)
    back = VarRegistry.from_serializable(reg.to_serializable())
    assert back == reg
    assert [(k, list(v)) for k, v in back.var_map.items()] == [(k, list(v)) for k, v in reg.var_map.items()]
    assert list(back.integer_bound) == list(reg.integer_bound)


def test_reading_accepts_lists_for_tuples_and_pairs_up_to_the_shorter_list():
    data = {
        "class": "VarRegistry",
        "var_map": {"x": {"subscripts": [[0, 1], [1, 1], [2, 1]], "index": [0, 1]}},
        "var_num": 2,
        "integer_bound": {"x": {"subscripts": [[0, 1]], "bound": [{"lower": 1, "upper": 2}, {"lower": 0, "upper": 0}]}},
    }
    reg = VarRegistry.from_serializable(data)
    assert reg.var_map == {"x": {(0, 1): 0, (1, 1): 1}}
    assert reg.integer_bound == {"x": {(0, 1): IntegerBound(1, 2)}}


def test_reading_takes_values_unconverted():
    data = {"class": "VarRegistry", "var_map": {"x": {"subscripts": [()], "index": [0.0]}}, "var_num": 1,
            "integer_bound": {}}
    reg = VarRegistry.from_serializable(data)
    with pytest.raises(TypeError, match=r"^Expected int, got float$"):
        reg.add_variable("x", ())


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"class": 1}, ValueError, "Invalid class: 1"),
        ({"class": "Registry"}, ValueError, "Invalid class: Registry"),
        ({}, KeyError, "'class'"),
        ({"class": "VarRegistry"}, KeyError, "'var_map'"),
        ({"class": "VarRegistry", "var_map": {}, "var_num": 0}, KeyError, "'integer_bound'"),
        ({"class": "VarRegistry", "var_map": {}, "integer_bound": {}}, KeyError, "'var_num'"),
        ({"class": "VarRegistry", "var_map": None, "var_num": 0, "integer_bound": {}}, AttributeError,
         "'NoneType' object has no attribute 'items'"),
        ({"class": "VarRegistry", "var_map": {"x": {"subscripts": [1], "index": [0]}}, "var_num": 0,
          "integer_bound": {}}, TypeError, "'int' object is not iterable"),
    ],
)
def test_reading_errors(data, error, message):
    with pytest.raises(error) as info:
        VarRegistry.from_serializable(data)
    assert str(info.value) == message


def test_reading_refuses_non_dict_and_always_builds_the_module_class():
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected dict, got list\)$"):
        VarRegistry.from_serializable([])

    class Mine(VarRegistry):
        pass

    back = Mine.from_serializable(empty().to_serializable())
    assert type(back) is VarRegistry
    assert type(empty().from_serializable(empty().to_serializable())) is VarRegistry


def test_writing_a_registry_with_a_none_map_fails_like_the_interpreter():
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'items'$"):
        VarRegistry(None, 0, {}).to_serializable()


def test_substitute_error_carries_one_text():
    err = SubstituteError("In objective: boom")
    assert str(err) == "In objective: boom"
    assert format(err, "") == "In objective: boom"
    assert isinstance(err, Exception)
