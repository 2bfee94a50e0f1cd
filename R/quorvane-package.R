#' Quorvane: Bayesian varying-coefficient regression with tree ensembles
#'
#' The native routines are registered under the names `_Quorvane_<routine>` and
#' are reached with `.Call()`; the modelling interface is built on top of them.
#'
#' @keywords internal
#' @useDynLib Quorvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef fitted residuals predict nobs formula gaussian binomial update
#' @importFrom graphics plot
"_PACKAGE"
