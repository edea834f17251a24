// Gaussian splat search, load and state
