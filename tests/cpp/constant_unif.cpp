// A uniform generator that always returns 0.25, for R's "user-supplied" generator slot.
// Tests load it to reach failure paths that need a long run of one-sided draws.
extern "C" {

static double constant_value = 0.25;

double* user_unif_rand() { return &constant_value; }
}
