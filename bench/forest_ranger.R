# One ranger measurement for bench/forest_speed.py, in a process of its own
# (Debian's r-base-core and r-cran-ranger). Not meant to be run by hand, though
#
#   Rscript bench/forest_ranger.R DATA N F ROWS KIND TREES THREADS PREDICT_ROWS HELD_OUT \
#       CALLS SECONDS MIN_CALLS
#
# works: DATA holds ROWS x F little-endian float32 values row by row, then ROWS
# labels (KIND "classifier": int32) or targets ("regressor": float64). The
# first N rows train; the rows after them are the held-out rows and the
# predicted ones. One row is predicted CALLS times, or fewer once SECONDS have
# passed, but at least MIN_CALLS times. Prints one JSON line.
#
# R has no float32: the values become doubles as they are read, before any
# measurement. The fit's time is that of ranger(...) alone (the elapsed seconds
# of system.time): reading and converting the data stay outside it.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 12) {
  stop("usage: forest_ranger.R DATA N F ROWS KIND TREES THREADS PREDICT_ROWS HELD_OUT CALLS SECONDS MIN_CALLS")
}
path <- args[1]
n <- as.integer(args[2]); f <- as.integer(args[3]); rows <- as.integer(args[4])
kind <- args[5]
trees <- as.integer(args[6]); threads <- as.integer(args[7])
predict_rows <- as.integer(args[8]); held_out <- as.integer(args[9]); calls <- as.integer(args[10])
seconds <- as.numeric(args[11]); min_calls <- as.integer(args[12])
classifier <- kind == "classifier"

suppressPackageStartupMessages(library(ranger))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub(paste0("^", field, ":[[:space:]]*([0-9]+).*"), "\\1", line))
}
# The kernel's high-water mark lowered to the current resident size, so that
# the peak read after the fit is the fit's own.
reset_peak <- function() {
  tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
           error = function(e) FALSE, warning = function(w) FALSE)
}
settle <- function() { invisible(gc(full = TRUE)); invisible(gc(full = TRUE)) }

con <- file(path, "rb")
values <- readBin(con, what = "numeric", size = 4, n = rows * f, endian = "little")
if (classifier) {
  targets <- readBin(con, what = "integer", size = 4, n = rows, endian = "little")
} else {
  targets <- readBin(con, what = "numeric", size = 8, n = rows, endian = "little")
}
close(con)
all_x <- matrix(values, nrow = rows, ncol = f, byrow = TRUE)
rm(values)
colnames(all_x) <- paste0("x", seq_len(f))
x <- all_x[seq_len(n), , drop = FALSE]
queries <- all_x[n + seq_len(rows - n), , drop = FALSE]
rm(all_x)
y <- targets[seq_len(n)]
truth <- targets[n + seq_len(held_out)]
if (classifier) y <- factor(y)
rm(targets)

mtry <- if (classifier) floor(sqrt(f)) else f
grow <- function(x, y, trees) {
  # Unlimited depth, bootstrap of n rows, nodes split down to one row (ranger's
  # default node size is 5 for regression: 1 here, as the others grow).
  ranger(x = x, y = y, num.trees = trees, mtry = mtry, num.threads = threads,
         min.node.size = 1, replace = TRUE, sample.fraction = 1, max.depth = NULL,
         oob.error = FALSE, write.forest = TRUE, verbose = FALSE, seed = 1)
}
# A class vote's ties are broken at random: from a fixed seed, the same
# predictions every run.
labels_of <- function(p) if (classifier) as.integer(as.character(p)) else p

# The library's first allocations and its threads outside the measurement.
small <- min(n, 2000L)
warm <- grow(x[seq_len(small), , drop = FALSE], y[seq_len(small)], 2)
invisible(predict(warm, data = x[1, , drop = FALSE], num.threads = threads))
rm(warm)
settle()
peak_reset <- reset_peak()
before_kb <- status_kb("VmRSS")
fit_s <- system.time(model <- grow(x, y, trees))[["elapsed"]]
peak_kb <- status_kb("VmHWM")
settle()
retained_kb <- status_kb("VmRSS") - before_kb

many <- queries[seq_len(min(predict_rows, nrow(queries))), , drop = FALSE]
predict_many_s <- system.time(
  predicted <- predict(model, data = many, num.threads = threads, seed = 1)$predictions)[["elapsed"]]
if (held_out > length(predicted)) {
  predicted <- predict(model, data = queries[seq_len(held_out), , drop = FALSE],
                       num.threads = threads, seed = 1)$predictions
}
predicted <- labels_of(predicted[seq_len(held_out)])
if (classifier) {
  score <- mean(predicted == truth)
} else {
  score <- 1 - sum((truth - predicted)^2) / sum((truth - mean(truth))^2)
}
rm(many)

one <- queries[1, , drop = FALSE]
for (i in 1:3) invisible(predict(model, data = one, num.threads = threads, seed = 1))
singles <- numeric(0)
# Sys.time: microseconds, where proc.time rounds to milliseconds.
budget_ends <- as.numeric(Sys.time()) + seconds
while (length(singles) < calls) {
  if (length(singles) >= min_calls && as.numeric(Sys.time()) > budget_ends) break
  started <- as.numeric(Sys.time())
  invisible(predict(model, data = one, num.threads = threads, seed = 1))
  singles <- c(singles, as.numeric(Sys.time()) - started)
}

# R's own serialization (what saveRDS writes, uncompressed): the counterpart
# of a pickle.
serialized <- serialize(model, connection = NULL)
load_s <- system.time(invisible(unserialize(serialized)))[["elapsed"]]

cat(sprintf(paste0('{"fit_s": %.6f, "before_kb": %.0f, "peak_kb": %.0f, "peak_reset": %s, ',
                   '"retained_kb": %.0f, "object_bytes": %.0f, "predict_many_s": %.6f, ',
                   '"predict_many_rows": %d, "predict_one_s": %.9f, ',
                   '"predict_one_calls": %d, "score": %.6f, ',
                   '"pickle_bytes": %.0f, "pickle_load_s": %.6f, "version": "ranger %s, %s", ',
                   '"threads_used": %d}\n'),
            fit_s, before_kb, peak_kb, if (peak_reset) "true" else "false", retained_kb,
            as.numeric(object.size(model)), predict_many_s, min(predict_rows, nrow(queries)),
            median(singles), length(singles), score, as.numeric(length(serialized)), load_s,
            as.character(packageVersion("ranger")), R.version.string, threads))
