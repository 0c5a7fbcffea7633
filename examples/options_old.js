class Options {
  /**
   * The value of an option.
   */
  get(key) {
    return this.values[key];
  }

  /**
   * Where the value of an option came from.
   */
  source(key) {
    return this.sources[key];
  }
}
