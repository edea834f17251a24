// Intuiface settings, Player, browse and launch
