// Matterport view mode and viewer chrome
