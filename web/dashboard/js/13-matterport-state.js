// Matterport load state, floor filter, sweep map, navigation
