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
//
// Arguments are checked before the dependency converts them, so that no
// input can crash, evaluate code or surface the runtime's own text: a list
// argument must already be a list (the dependency would evaluate as.list()
// on anything else, running a language object); integer and logical scalars
// refuse NA and values outside the int range; vectors longer than an int can
// index are refused, and coercions run under unwind protection. Every
// conversion message starts with the argument's name (registry/argument_names.h).
#ifndef TARNWICK_BOUNDARY_FRAME_H
#define TARNWICK_BOUNDARY_FRAME_H

#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// Armadillo's classes, named here for the argument kinds only: a routine
// file that takes them sees Armadillo itself through core/arma.h, its first
// include (Armadillo's Rcpp bindings must come before Rcpp), and files whose
// routines take none read Rcpp alone.
namespace arma {
template <typename eT>
class Mat;
template <typename eT>
class Col;
template <typename eT>
class Row;
}  // namespace arma

namespace tarnwick::frame {

template <typename T>
struct is_arma : std::false_type {};
template <typename E>
struct is_arma<arma::Mat<E>> : std::true_type {};
template <typename E>
struct is_arma<arma::Col<E>> : std::true_type {};
template <typename E>
struct is_arma<arma::Row<E>> : std::true_type {};

// The routine's argument names, comma-separated, for conversion messages;
// specialised for each registered routine in registry/argument_names.h. A
// routine without a specialisation has its arguments named by position.
template <auto Fn>
inline constexpr const char* argument_names = nullptr;

// Which argument a slot converts, for messages.
struct Argument {
    const char* names;
    int index;  // 0-based

    std::string label() const {
        if (names != nullptr) {
            const char* p = names;
            for (int i = 0; i < index && *p != '\0'; ++p)
                if (*p == ',') ++i;
            while (*p == ' ') ++p;
            const char* end = p;
            while (*end != '\0' && *end != ',') ++end;
            if (end != p) return std::string(p, end);
        }
        return "argument " + std::to_string(index + 1);
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw Rcpp::exception((label() + what).c_str(), false);
    }
};

// Storage type a vector kind is coerced to (0: the kind takes no vector).
template <typename T>
struct vector_target : std::integral_constant<int, 0> {};
template <int R, template <class> class S>
struct vector_target<Rcpp::Vector<R, S>> : std::integral_constant<int, R> {};
template <int R, template <class> class S>
struct vector_target<Rcpp::Matrix<R, S>> : std::integral_constant<int, R> {};
template <>
struct vector_target<arma::Mat<double>> : std::integral_constant<int, REALSXP> {};
template <>
struct vector_target<arma::Col<double>> : std::integral_constant<int, REALSXP> {};
template <>
struct vector_target<std::vector<double>> : std::integral_constant<int, REALSXP> {};

template <typename T>
struct is_scalar
    : std::bool_constant<std::is_same_v<T, int> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, double> || std::is_same_v<T, std::string>> {};

// Storage types the dependency converts among by plain coercion.
inline bool plain_atomic(int type) {
    return type == LGLSXP || type == INTSXP || type == REALSXP || type == CPLXSXP || type == RAWSXP;
}

inline SEXP coerce_and_read(void* data) {
    auto* job = static_cast<std::pair<SEXP, int>*>(data);
    SEXP y = TYPEOF(job->first) == job->second ? job->first : Rf_coerceVector(job->first, job->second);
    // A deferred (ALTREP) vector is expanded here, where an allocation
    // failure unwinds like any R error, not later inside the routine.
    if (XLENGTH(y) > 0) DATAPTR(y);
    return y;
}

// The object a kind converts, checked and coerced before the dependency's
// conversion sees it: lists must already be lists (converting anything else
// to a list evaluates it), vectors must fit in an int length and are coerced
// under unwind protection, scalars must not be NA or outside the int range.
template <typename T>
Rcpp::RObject prepared(SEXP x, const Argument& arg) {
    constexpr int target = vector_target<T>::value;
    if constexpr (target == VECSXP) {
        if (TYPEOF(x) != VECSXP) arg.fail(" must be a list.");
        return x;
    } else if constexpr (target != 0) {
        if (!Rf_isVectorAtomic(x)) return x;  // the dependency's type error follows
        if (XLENGTH(x) > INT_MAX) arg.fail(" has more than 2147483647 elements.");
        // Strings are converted (or refused) by the dependency's own rules.
        if (!plain_atomic(TYPEOF(x)) || !plain_atomic(target)) return x;
        if (TYPEOF(x) == target && !ALTREP(x)) return x;  // nothing to coerce or expand
        std::pair<SEXP, int> job(x, target);
        return Rcpp::unwindProtect(&coerce_and_read, &job);
    } else if constexpr (is_scalar<T>::value) {
        if (!Rf_isVectorAtomic(x)) return x;  // the dependency's type error follows
        // Measured here: the dependency's own length check fails on long vectors.
        if (XLENGTH(x) != 1)
            arg.fail(": Expecting a single value: [extent=" + std::to_string(XLENGTH(x)) + "].");
        if (std::is_same_v<T, double>) return x;
        const bool na = (TYPEOF(x) == LGLSXP && LOGICAL(x)[0] == NA_LOGICAL) ||
                        (TYPEOF(x) == INTSXP && INTEGER(x)[0] == NA_INTEGER) ||
                        (TYPEOF(x) == REALSXP && std::isnan(REAL(x)[0])) ||
                        (TYPEOF(x) == STRSXP && STRING_ELT(x, 0) == NA_STRING);
        if (na) arg.fail(" must not be NA.");
        if (std::is_same_v<T, int> && TYPEOF(x) == REALSXP &&
            !(REAL(x)[0] > -2147483648.0 && REAL(x)[0] < 2147483648.0))
            arg.fail(" is outside the integer range.");
        return x;
    } else {
        return x;
    }
}

// Runs the dependency's conversion `make` on the prepared object and puts
// the argument's name on its messages. R unwinds and interrupts pass through.
template <typename T, typename Make>
decltype(auto) converted(SEXP x, const Argument& arg, Make make) {
    Rcpp::RObject y = prepared<T>(x, arg);
    try {
        return make(static_cast<SEXP>(y));
    } catch (const Rcpp::not_a_matrix&) {
        arg.fail(" must be a matrix.");
    } catch (const Rcpp::LongjumpException&) {
        throw;
    } catch (const std::bad_alloc&) {
        arg.fail(": cannot allocate memory for the converted value.");
    } catch (const std::exception& e) {
        arg.fail(std::string(": ") + e.what());
    }
}

// Conversion of an object that a routine reads itself (an element of a list
// argument, an argument of kind "any object") with the checks and messages of
// the frame's own conversions; `label` names the object in messages.
template <typename T>
T convert_named(SEXP x, const std::string& label) {
    return converted<T>(x, Argument{label.c_str(), 0}, [](SEXP y) { return Rcpp::as<T>(y); });
}

// One converted argument. Conversion happens in the constructor, so that the
// order of construction is the order of conversion.
template <typename T, typename = void>
struct Slot {
    using value_type = std::decay_t<T>;
    value_type value;
    Slot(SEXP x, const Argument& arg)
        : value(converted<value_type>(x, arg, [](SEXP y) { return Rcpp::as<value_type>(y); })) {}
    value_type& get() { return value; }
};

template <>
struct Slot<SEXP> {
    SEXP value;
    Slot(SEXP x, const Argument&) : value(x) {}
    SEXP get() { return value; }
};

// Armadillo arguments view R's double storage (after coercion) in place.
template <typename T>
struct Slot<T, std::enable_if_t<is_arma<std::decay_t<T>>::value>> {
    using param_type = typename Rcpp::traits::input_parameter<T>::type;
    param_type value;
    Slot(SEXP x, const Argument& arg)
        : value(converted<std::decay_t<T>>(x, arg, [](SEXP y) { return param_type(y); })) {}
    T get() { return static_cast<T>(value); }
};

// Members are initialised in declaration order: `head` (argument i) is
// converted before `tail` (arguments i+1...).
template <typename... P>
struct Converted;

template <>
struct Converted<> {
    Converted(const char*, int) {}
};

template <typename H, typename... T>
struct Converted<H, T...> {
    Slot<H> head;
    Converted<T...> tail;
    template <typename... S>
    Converted(const char* names, int index, SEXP h, S... t)
        : head(h, Argument{names, index}), tail(names, index + 1, t...) {}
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
        Converted<P...> converted(argument_names<Fn>, 0, args...);
        // Buffers sized from arguments name themselves when they cannot be
        // had (core/allocation.h); anything else still gets a message
        // that says what happened rather than the library's text.
        try {
            if constexpr (std::is_void_v<R>) {
                invoke(Fn, converted);
                result = R_NilValue;
            } else {
                result = Rcpp::wrap(invoke(Fn, converted));
            }
        } catch (const std::bad_alloc&) {
            throw Rcpp::exception("cannot allocate the memory this call needs; a size or count "
                                  "argument is too large.", false);
        } catch (const std::length_error&) {
            throw Rcpp::exception("cannot allocate the memory this call needs; a size or count "
                                  "argument is too large.", false);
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
