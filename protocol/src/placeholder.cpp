// placeholder until the first record reader lands
namespace varnimoth::protocol {}
