"""End-to-end example: a small knapsack with integer variables, turned into a PUBO and solved exactly.

model -> compile_model -> transpile_as_pubo -> one weighted PUBO -> dimod's exact polynomial solver ->
the best bits decoded back into the integer counts, checked against a brute force over the counts.

Run it with `make demo`. Another example can import `knapsack_problem`, `INSTANCE`, `build_pubo`,
`solve` and `decode`.
"""

import itertools

import dimod

import zentara as zt
from zentara_transpiler.core.compile.compile import compile_model
from zentara_transpiler.core.decode.evaluate import evaluate
from zentara_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from zentara_transpiler.core.pubo.integer_coding import LogEncoder

# Three kinds of items, each taken up to its bound; the capacity is 7. With the squared-penalty
# relaxation the capacity row gets three slack bits whose steps are exactly one unit of weight here,
# so the penalty vanishes on every feasible packing.
INSTANCE = {"v": [3, 4, 2], "w": [2, 3, 1], "u": [2, 3, 1], "C": 7}
PENALTY_WEIGHT = 1000.0


def knapsack_problem() -> zt.Problem:
    """Maximise the value of the items taken, within the capacity."""
    v = zt.Placeholder("v", ndim=1)  # value of one item of each kind
    w = zt.Placeholder("w", ndim=1)  # weight of one item of each kind
    u = zt.Placeholder("u", ndim=1)  # how many items of each kind there are
    capacity = zt.Placeholder("C")
    n = v.len_at(0)
    k = zt.IntegerVar("k", shape=(n,), lower_bound=0, upper_bound=u)  # items taken of each kind
    i = zt.Element("i", n)
    problem = zt.Problem("knapsack", sense=zt.ProblemSense.MAXIMIZE)
    problem += zt.sum(i, v[i] * k[i])
    problem += zt.Constraint("capacity", zt.sum(i, w[i] * k[i]) <= capacity)
    return problem


def build_pubo(builder, penalty_weight: float) -> dimod.BinaryPolynomial:
    """The objective plus the weighted penalty parts of every constraint row, as one polynomial."""
    terms: dict[tuple[int, ...], float] = {}

    def add(model, weight):
        for key, coeff in model.coeff.items():
            terms[key] = terms.get(key, 0.0) + weight * float(coeff)
        terms[()] = terms.get((), 0.0) + weight * float(model.constant)

    add(builder.objective, 1.0)
    for table in (builder.linear_penalty, builder.penalty):
        for rows in table.values():
            for model in rows.values():
                add(model, penalty_weight)
    return dimod.BinaryPolynomial(terms, dimod.BINARY)


def decode(compiled, builder, bits: dict) -> dict:
    """Every decision variable's value by name and subscripts: binaries as they are, integers through
    their encoders."""
    values = {}
    for name, instances in compiled.var_map.var_map.items():
        encoder = builder.binary_encoder.get(name)
        for subscripts, index in instances.items():
            if encoder is None:
                values[name, subscripts] = bits.get(index, 0)
            else:
                bit_coeff, offset = encoder.encoded_int[index]
                values[name, subscripts] = round(LogEncoder.decode(bits, bit_coeff, offset))
    return values


def solve(problem: zt.Problem, instance: dict, penalty_weight: float = PENALTY_WEIGHT):
    """Compiles, transpiles and solves exactly; returns the compiled instance, the builder, the best
    bits and the decoded values."""
    compiled = compile_model(problem, instance)
    builder = transpile_as_pubo(compiled, relax_method=RelaxationMethod.SquaredPenalty)
    polynomial = build_pubo(builder, penalty_weight)
    best = dimod.ExactPolySolver().sample_poly(polynomial).first
    bits = {int(index): int(value) for index, value in best.sample.items()}
    return compiled, builder, bits, decode(compiled, builder, bits)


def brute_force(instance: dict):
    """The best value over every packing of the counts, and the packings reaching it."""
    v, w, u, capacity = instance["v"], instance["w"], instance["u"], instance["C"]
    packings = [c for c in itertools.product(*(range(b + 1) for b in u))
                if sum(wi * ci for wi, ci in zip(w, c)) <= capacity]
    best = max(sum(vi * ci for vi, ci in zip(v, c)) for c in packings)
    return best, [c for c in packings if sum(vi * ci for vi, ci in zip(v, c)) == best]


def main() -> None:
    problem = knapsack_problem()
    compiled, builder, bits, values = solve(problem, INSTANCE)
    counts = tuple(values["k", (i,)] for i in range(len(INSTANCE["v"])))
    weight = sum(w * c for w, c in zip(INSTANCE["w"], counts))
    value = sum(v * c for v, c in zip(INSTANCE["v"], counts))
    best, optimal = brute_force(INSTANCE)

    print(f"{problem.name}: values {INSTANCE['v']}, weights {INSTANCE['w']}, at most {INSTANCE['u']} "
          f"of each, capacity {INSTANCE['C']}")
    print(f"  registry variables: {compiled.var_map.var_num}, PUBO bits: {len(bits)} "
          f"(integer bits and slack from index {compiled.var_map.var_num})")
    print(f"  objective terms: {len(builder.objective.coeff)}, squared capacity terms: "
          f"{len(builder.penalty['capacity'][()].coeff)}")
    print(f"  best bits: {''.join(str(bits[i]) for i in sorted(bits))}")
    for i, count in enumerate(counts):
        print(f"  k[{i}] = {count}  (value {INSTANCE['v'][i]}, weight {INSTANCE['w'][i]})")
    print(f"  total value {value}, total weight {weight} of {INSTANCE['C']}")
    feasible = weight <= INSTANCE["C"]
    print(f"  feasible: {feasible}; brute-force optimum {best} reached by {optimal}")
    if not feasible or value != best:
        raise SystemExit("the PUBO's minimum is not the knapsack's optimum")
    print("  the exact PUBO minimum is an optimal packing")

    # The same solution measured against the compiled model: a sample keyed by registry index.
    sample = {index: values[name, subscripts]
              for name, instances in compiled.var_map.var_map.items()
              for subscripts, index in instances.items()}
    evaluation = evaluate([sample], compiled)
    print(f"  evaluated on the model: objective {evaluation.objective[0]:g}, violations "
          + ", ".join(f"{label} {violations[0]:g}"
                      for label, violations in evaluation.constraint_violations.items()))
    if evaluation.objective[0] != value or any(v[0] for v in evaluation.constraint_violations.values()):
        raise SystemExit("the evaluation disagrees with the decoded packing")


if __name__ == "__main__":
    main()
