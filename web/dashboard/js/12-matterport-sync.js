// Matterport SDK-to-native sweep sync and movement
