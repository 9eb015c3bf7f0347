// The call frame shared by every registered routine.
//
// A routine is an ordinary C++ function `R fn(P...)` whose parameter types
// name the argument kinds:
//
//   int, double, bool, std::string          integer/numeric/logical/character scalar
//   Rcpp::IntegerVector, Rcpp::IntegerMatrix integer vector / matrix (coerced)
//   Rcpp::NumericVector, Rcpp::NumericMatrix numeric vector / matrix (coerced)
//   Rcpp::LogicalVector, Rcpp::CharacterVector, Rcpp::List
//   const arma::mat&, const arma::vec&       dense views of double storage
//   std::vector<double>                      numeric vector (copied)
//   SEXP                                     any object, checked by the routine
//
// `Routine<rng, fn>::call` is the registered entry point. It opens R's
// random-number scope when `rng` is true (before any argument is converted),
// converts the arguments strictly in argument order, calls `fn`, wraps its
// result, closes the scope on every path, and hands failures to R:
// interruption -> user interrupt, R condition raised in called-back R code ->
// continued unchanged, std::exception -> R error with exactly what(), anything
// else -> "c++ exception (unknown reason)". This translation is Rcpp's
// BEGIN_RCPP / END_RCPP.
#ifndef TARNWICK_BOUNDARY_FRAME_H
#define TARNWICK_BOUNDARY_FRAME_H

#include <RcppArmadillo.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace tarnwick::frame {

template <typename T>
struct is_arma : std::false_type {};
template <typename E>
struct is_arma<arma::Mat<E>> : std::true_type {};
template <typename E>
struct is_arma<arma::Col<E>> : std::true_type {};
template <typename E>
struct is_arma<arma::Row<E>> : std::true_type {};

// One converted argument. Conversion happens in the constructor, so that the
// order of construction is the order of conversion.
template <typename T, typename = void>
struct Slot {
    using value_type = std::decay_t<T>;
    value_type value;
    explicit Slot(SEXP x) : value(Rcpp::as<value_type>(x)) {}
    value_type& get() { return value; }
};

template <>
struct Slot<SEXP> {
    SEXP value;
    explicit Slot(SEXP x) : value(x) {}
    SEXP get() { return value; }
};

// Armadillo arguments view R's double storage (after coercion) in place.
template <typename T>
struct Slot<T, std::enable_if_t<is_arma<std::decay_t<T>>::value>> {
    typename Rcpp::traits::input_parameter<T>::type value;
    explicit Slot(SEXP x) : value(x) {}
    T get() { return static_cast<T>(value); }
};

// Members are initialised in declaration order: `head` (argument i) is
// converted before `tail` (arguments i+1...).
template <typename... P>
struct Converted;

template <>
struct Converted<> {
    Converted() = default;
};

template <typename H, typename... T>
struct Converted<H, T...> {
    Slot<H> head;
    Converted<T...> tail;
    template <typename... S>
    explicit Converted(SEXP h, S... t) : head(h), tail(t...) {}
};

template <typename F, typename... Done>
decltype(auto) invoke(F fn, Converted<>&, Done&&... done) {
    return fn(std::forward<Done>(done)...);
}

template <typename F, typename H, typename... T, typename... Done>
decltype(auto) invoke(F fn, Converted<H, T...>& c, Done&&... done) {
    return invoke(fn, c.tail, std::forward<Done>(done)..., c.head.get());
}

template <std::size_t>
using sexp_t = SEXP;

template <bool Rng, auto Fn, typename Fun, typename Seq>
struct Entry;

template <bool Rng, auto Fn, typename R, typename... P, std::size_t... I>
struct Entry<Rng, Fn, R (*)(P...), std::index_sequence<I...>> {
    static SEXP call(sexp_t<I>... args) {
        BEGIN_RCPP
        // Declared before the scope, so the result stays protected while the
        // scope writes the generator state back.
        Rcpp::RObject result;
        std::optional<Rcpp::RNGScope> rng_scope;
        if constexpr (Rng) rng_scope.emplace();
        Converted<P...> converted(args...);
        if constexpr (std::is_void_v<R>) {
            invoke(Fn, converted);
            result = R_NilValue;
        } else {
            result = Rcpp::wrap(invoke(Fn, converted));
        }
        rng_scope.reset();
        return result;
        END_RCPP
    }
};

template <auto Fn>
struct Arity;
template <typename R, typename... P, R (*Fn)(P...)>
struct Arity<Fn> {
    static constexpr int value = sizeof...(P);
};

// The registered entry point of routine `Fn`.
template <bool Rng, auto Fn>
struct Routine
    : Entry<Rng, Fn, decltype(Fn), std::make_index_sequence<Arity<Fn>::value>> {
    static constexpr int arity = Arity<Fn>::value;
};

}  // namespace tarnwick::frame

#endif
