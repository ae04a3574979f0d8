namespace brindlecast {
}
