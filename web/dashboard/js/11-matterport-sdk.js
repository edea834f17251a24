// Matterport SDK frame, event subscriptions, sweep normalisation and loading
