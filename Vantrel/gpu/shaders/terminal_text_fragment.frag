#version 330 core
// Colour atlas: the glyph's own premultiplied colour times the tint.
uniform sampler2D atlas;
in vec2 texCoord;
in vec4 color;
out vec4 fragColor;
void main() {
  fragColor = texture(atlas, texCoord) * color;
}
