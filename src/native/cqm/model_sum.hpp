// Quadratic models summed term by term, with the exact arithmetic of dimod's
// model operations, so that a model built from the sums in one go equals the
// one the operations would build: the same variables in the same order, and
// biases and offset with the same rounding.
//
// A term is a product of variables times a coefficient. dimod forms it by
// multiplying one-variable models into the constant model 1, one factor after
// another: a binary factor is multiplied from the left (its model's `__rmul__`
// runs), an integer factor from the right. That order decides the order in
// which the term's variables enter the sum, and it is reproduced here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zt::cqm {

// Absent marks an index that names no variable.
enum class VarType : std::uint8_t { Absent, Binary, Integer };

// The model of one product of variables before scaling: dimod's product of
// linear models never has more than two variables, and it has an interaction
// as soon as it has two (or one integer variable met twice).
struct Product {
    std::int64_t var[2] = {0, 0};
    double lin[2] = {0.0, 0.0};
    std::uint8_t nvars = 0;
    bool has_quad = false;
    std::int64_t qu = 0, qv = 0;
    double quad = 0.0;
    double offset = 1.0;
};

enum class ProductStatus : std::uint8_t {
    Ok,
    UnknownIndex,  // a factor that has no variable
    Refused,       // dimod refuses to multiply a model that has interactions
};

// Multiplies the factors, in order and with repeats, into the constant 1.
// `types[i]` is the type of the variable of index i; an index past the end of
// `types` names no variable.
ProductStatus multiply_out(const std::int64_t* factors, std::size_t n, const std::vector<VarType>& types, Product& out);

// A quadratic model being summed up over variable indices: variables in order
// of first appearance, their linear biases, the interactions (each pair once,
// in order of first appearance) and the offset.
class ModelSum {
public:
    // `num_indices` bounds the variable indices the sum may meet.
    explicit ModelSum(std::size_t num_indices) : position_(num_indices, -1) {}

    // Adds `product * coeff`, as `model += product * coeff` does.
    void add_product(const Product& product, double coeff);
    // Adds another sum, as `model += other` does.
    void add_model(const ModelSum& other);
    // Adds a number to the offset, as `model += number` does.
    void add_offset(double value) { offset_ += value; }
    void clear();

    const std::vector<std::int64_t>& variables() const { return vars_; }
    const std::vector<double>& linear() const { return lin_; }
    // Interactions by positions in `variables()`.
    const std::vector<std::int64_t>& quad_row() const { return qrow_; }
    const std::vector<std::int64_t>& quad_col() const { return qcol_; }
    const std::vector<double>& quad_bias() const { return qbias_; }
    double offset() const { return offset_; }

private:
    std::int64_t position(std::int64_t index);
    void add_quadratic(std::int64_t pu, std::int64_t pv, double bias);
    void grow_pair_index();

    std::vector<std::int32_t> position_;  // variable index -> position, -1 when absent
    std::vector<std::int64_t> vars_;
    std::vector<double> lin_;
    std::vector<std::int64_t> qrow_, qcol_;
    std::vector<double> qbias_;
    // Open-addressing index of the pairs: slot -> interaction position + 1.
    std::vector<std::uint32_t> pair_slots_;
    double offset_ = 0.0;
};

}  // namespace zt::cqm
